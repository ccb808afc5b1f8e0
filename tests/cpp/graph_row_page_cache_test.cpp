// The graph-row requests a database keeps prepared for their next pages: an entry is found by its
// key and options, or by the ticket keep gave for it, and its plan serves the view it was made
// over only.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>

#include "engine/graph_row_page_cache.h"

namespace quarvelle {
namespace {

using View = std::shared_ptr<const ReadView>;

View new_view() { return std::make_shared<const ReadView>(); }

// A prepared page of `key` planned over `view`, marked by its page limit so that a test can tell
// which entry it got back.
std::unique_ptr<GraphRowPreparedPage> prepared(const std::string& key, const View& view, uint64_t mark,
                                               GraphRowOptions options = {}) {
  auto page = std::make_unique<GraphRowPreparedPage>();
  page->key = key;
  page->key_hash = graph_row_page_key_hash(key);
  page->options = options;
  page->lowered.page.limit = mark;
  page->view = view;
  page->plan.emplace();
  return page;
}

std::unique_ptr<GraphRowPreparedPage> take_key(GraphRowPageCache& cache, const std::string& key, const View& view,
                                               GraphRowOptions options = {}) {
  return cache.take(key, graph_row_page_key_hash(key), options, view);
}

TEST(GraphRowPageCache, TicketsFindTheEntryTheyWereGivenFor) {
  GraphRowPageCache cache;
  const View view = new_view();
  const uint64_t a = cache.keep(prepared("request a", view, 1));
  const uint64_t b = cache.keep(prepared("request b", view, 2));
  EXPECT_NE(a, 0u);
  EXPECT_NE(b, 0u);
  EXPECT_NE(a, b);

  std::unique_ptr<GraphRowPreparedPage> got = cache.take(a, view);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->lowered.page.limit, 1u);
  EXPECT_TRUE(got->plan);
  // Taken out: neither its ticket nor its key finds it until it is kept again, under the same
  // ticket.
  EXPECT_FALSE(cache.take(a, view));
  EXPECT_FALSE(take_key(cache, "request a", view));
  EXPECT_EQ(cache.keep(std::move(got)), a);
  ASSERT_TRUE(take_key(cache, "request a", view));
  EXPECT_FALSE(cache.take(a, view));

  EXPECT_FALSE(cache.take(b + 1, view));
  EXPECT_EQ(cache.size(), 1u);
}

TEST(GraphRowPageCache, KeysMatchWholeWithTheirOptions) {
  GraphRowPageCache cache;
  const View view = new_view();
  GraphRowOptions options;
  options.max_frontier = 7;
  cache.keep(prepared("request", view, 1, options));
  EXPECT_FALSE(take_key(cache, "request", view));
  EXPECT_FALSE(take_key(cache, "reques", view, options));
  EXPECT_FALSE(take_key(cache, "request ", view, options));
  // A key whose hash is the kept one's but whose text is not is another request.
  EXPECT_FALSE(cache.take("requesT", graph_row_page_key_hash("request"), options, view));
  std::unique_ptr<GraphRowPreparedPage> got = take_key(cache, "request", view, options);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->lowered.page.limit, 1u);
}

TEST(GraphRowPageCache, ALaterPreparationOfTheSameRequestReplacesTheKeptOne) {
  GraphRowPageCache cache;
  const View view = new_view();
  const uint64_t first = cache.keep(prepared("request", view, 1));
  const uint64_t second = cache.keep(prepared("request", view, 2));
  EXPECT_NE(first, second);
  EXPECT_EQ(cache.size(), 1u);
  EXPECT_FALSE(cache.take(first, view));
  std::unique_ptr<GraphRowPreparedPage> got = cache.take(second, view);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->lowered.page.limit, 2u);
}

TEST(GraphRowPageCache, PlansServeTheViewTheyWereMadeOverOnly) {
  GraphRowPageCache cache;
  View old_view = new_view();
  const uint64_t a = cache.keep(prepared("request a", old_view, 1));
  const uint64_t b = cache.keep(prepared("request b", old_view, 2));
  const View view = new_view();

  // Taken for another view, the entry comes without its plan.
  std::unique_ptr<GraphRowPreparedPage> got = cache.take(a, view);
  ASSERT_TRUE(got);
  EXPECT_FALSE(got->plan);
  // Kept again planned over the new view, it drops the plans kept for the old one.
  got->view = view;
  got->plan.emplace();
  cache.keep(std::move(got));
  std::unique_ptr<GraphRowPreparedPage> other = cache.take(b, old_view);
  ASSERT_TRUE(other);
  EXPECT_FALSE(other->plan);
  cache.keep(std::move(other));

  // A view gone is never the view of a later read, though a new one may take its place.
  cache.keep(prepared("request c", old_view, 3));
  old_view.reset();
  const View next = new_view();
  EXPECT_FALSE(take_key(cache, "request c", next)->plan);
}

}  // namespace
}  // namespace quarvelle
