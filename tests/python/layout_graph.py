"""A small graph written by node name into one of three storage layouts: "memtable" never
flushes, "segments" flushes once everything is written (`done`), "mixed" flushes after the first
half of each group of edges, so that the second half lies in the memtable above a segment."""

LAYOUTS = ["memtable", "segments", "mixed"]


class LayoutGraph:
    def __init__(self, db, layout):
        self.db, self.layout = db, layout
        self.ids = {}

    def nodes(self, *names, labels="City", weight=1.0):
        for name in names:
            self.ids[name] = self.db.upsert_node(labels, name, weight=weight)

    def edges(self, *pairs, label="ROAD", **kw):
        return self.each_edge(pairs, lambda a, b: self.db.upsert_edge(self[a], self[b], label,
                                                                      **kw))

    def each_edge(self, specs, write):
        """write(*spec) for every spec, with the mixed layout's flush halfway; the edge ids."""
        made = []
        for i, spec in enumerate(specs):
            if self.layout == "mixed" and i == len(specs) // 2:
                self.db.flush()
            made.append(write(*spec))
        return made

    def done(self):
        if self.layout == "segments":
            self.db.flush()

    def __getitem__(self, name):
        return self.ids[name]

    def names(self, path):
        """The node names along a path result."""
        by_id = {v: k for k, v in self.ids.items()}
        return [by_id[n] for n in path.nodes]
