# The README's commands. Everything builds in build/.
BUILD_DIR ?= build
JOBS ?= $(shell nproc)

.PHONY: help deps configure build test sanitize bench demo clean
.DEFAULT_GOAL := help

help:
	@echo "make test      installs missing Debian packages, builds everything in $(BUILD_DIR)/, runs every test"
	@echo "make demo      builds only the extension module and runs examples/quickstart.py"
	@echo "make build     builds the module, the C++ tests and the test-only module, runs nothing"
	@echo "make bench     builds and runs the benchmarks under bench/"
	@echo "make sanitize  the suite under AddressSanitizer+UBSan, the concurrency tests under ThreadSanitizer"
	@echo "make deps      installs missing Debian packages (scripts/install-deps)"
	@echo "make clean     removes $(BUILD_DIR)/"

deps:
	@./scripts/install-deps

configure: deps
	@cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null

build: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS)

# The C++ tests run in parallel beside the Python tests, whose pytest progress and summary show as
# they run; the C++ results follow. Both run even when the other fails.
test: build
	@status=0; \
	(cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS) -E '^python_tests$$' > cpp_tests.log 2>&1; \
	 echo $$? > cpp_tests.status) & \
	echo "Python tests (the C++ tests run beside them, their results follow):"; \
	$(BUILD_DIR)/run_python_tests -q || status=1; \
	wait; \
	echo "C++ tests:"; cat $(BUILD_DIR)/cpp_tests.log; \
	[ "$$(cat $(BUILD_DIR)/cpp_tests.status)" = 0 ] || status=1; \
	exit $$status

# The whole suite under AddressSanitizer and UndefinedBehaviorSanitizer, then the tests that run
# threads against each other under ThreadSanitizer. Each has its own build directory. The
# sanitizer keeps the longest access history it can: the suppressions for the task library match
# on the earlier access's stack, and with a shorter history that stack is often lost by the time
# a flush's reader meets the task's write, which then reports as a race.
CONCURRENCY_TESTS = engine_runtime_test|flush_test|wal_test|memtable_test|index_admin_test|index_worker_test|compaction_test|sparse_search_test|gql_mutation_run_test
sanitize: deps
	@cmake -S . -B $(BUILD_DIR)-asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUARVELLE_SANITIZE=address >/dev/null
	@cmake --build $(BUILD_DIR)-asan -j $(JOBS)
	@cd $(BUILD_DIR)-asan && LSAN_OPTIONS="suppressions=$(CURDIR)/tests/lsan.supp" ctest --output-on-failure -j $(JOBS)
	@cmake -S . -B $(BUILD_DIR)-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUARVELLE_SANITIZE=thread >/dev/null
	@cmake --build $(BUILD_DIR)-tsan -j $(JOBS) --target $(subst |, ,$(CONCURRENCY_TESTS))
	@cd $(BUILD_DIR)-tsan && TSAN_OPTIONS="halt_on_error=1 history_size=7 suppressions=$(CURDIR)/tests/tsan.supp" ctest --output-on-failure -j $(JOBS) -R '^($(CONCURRENCY_TESTS))$$'

bench: deps
	@cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUARVELLE_BENCH=ON >/dev/null
	@cmake --build $(BUILD_DIR) -j $(JOBS)
	@for b in $(BUILD_DIR)/*_bench; do [ -x "$$b" ] && "$$b"; done; true
	@PYTHONPATH=$(BUILD_DIR)/python /usr/bin/python3 bench/python/ingest_bench.py
	@PYTHONPATH=$(BUILD_DIR)/python /usr/bin/python3 bench/python/graph_bench.py
	@PYTHONPATH=$(BUILD_DIR)/python /usr/bin/python3 bench/python/index_bench.py
	@PYTHONPATH=$(BUILD_DIR)/python /usr/bin/python3 bench/python/compaction_bench.py

# Only what the example needs: the extension module.
demo: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS) --target quarvelle_py
	@PYTHONPATH=$(BUILD_DIR)/python /usr/bin/python3 examples/quickstart.py

clean:
	@rm -rf $(BUILD_DIR)
