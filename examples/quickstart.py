"""A first tour of quarvelle: write a small graph, read it back, flush it into a segment, update a
node into a second segment and compact the two into one, write more, close without flushing,
reopen from the segment and the log, and read the graph now and at an earlier time."""

import tempfile
import time

from quarvelle import Quarvelle

DAY_MS = 24 * 60 * 60 * 1000


def show_person(db, key):
    node = db.get_node_by_key("Person", key)
    print(f"  {node.key:<6} id={node.id} labels={node.labels} props={node.props}")
    return node


def main():
    now = int(time.time() * 1000)
    with tempfile.TemporaryDirectory() as tmp:
        path = f"{tmp}/graph"
        print(f"opening a new database in {path}")
        db = Quarvelle.open(path, wal_sync_mode="immediate")

        alice = db.upsert_node("Person", "alice", props={"name": "Alice", "born": 1990})
        bob = db.upsert_node(["Person", "Engineer"], "bob", props={"name": "Bob"})
        acme = db.upsert_node("Company", "acme", props={"name": "Acme Ltd", "employees": 120})
        ids = db.batch_upsert_nodes([
            {"labels": ["Company"], "key": "globex", "props": {"name": "Globex"}},
            {"labels": ["Person"], "key": "carol", "weight": 0.5},
        ])
        globex, carol = ids
        print(f"wrote nodes alice={alice} bob={bob} acme={acme} globex={globex} carol={carol}")

        # Bob worked at Acme for a year and has been at Globex since.
        worked = db.upsert_edge(bob, acme, "WORKS_AT", props={"role": "intern"},
                                valid_from=now - 400 * DAY_MS, valid_to=now - 35 * DAY_MS)
        works = db.upsert_edge(bob, globex, "WORKS_AT", props={"role": "engineer"},
                               valid_from=now - 35 * DAY_MS)
        knows = db.upsert_edge(alice, bob, "KNOWS", props={"since": 2015}, weight=0.9)
        patch = db.graph_patch({
            "upsert_edges": [{"from_id": carol, "to_id": alice, "label": "KNOWS"}],
            "invalidate_edges": [{"edge_id": knows, "valid_to": int(time.time() * 1000) + 1}],
        })
        print(f"wrote edges {worked}, {works}, {knows} and, by a patch, {patch.edge_ids}")

        print("people by key:")
        for key in ("alice", "bob", "carol"):
            show_person(db, key)
        print("edges by triple:")
        for src, dst, label in ((bob, acme, "WORKS_AT"), (bob, globex, "WORKS_AT"), (alice, bob, "KNOWS")):
            edge = db.get_edge_by_triple(src, dst, label)
            assert edge is not None
            open_ended = edge.valid_to >= 2**63 - 1
            window = f"[{edge.valid_from}, {'open' if open_ended else edge.valid_to})"
            print(f"  {src}-[{label}]->{dst} id={edge.id} props={edge.props} valid={window}")
        print("node labels:", [(info.label, info.label_id) for info in db.list_node_labels()])
        segment = db.flush()
        assert segment is not None
        print(f"flushed the memtable into segment {segment.id}: {segment.node_count} nodes, "
              f"{segment.edge_count} edges")
        db.upsert_node("Company", "acme", props={"name": "Acme Ltd", "employees": 120})
        db.flush()
        merged = db.compact()
        assert merged is not None
        print(f"compacted {merged.segments_merged} segments into segment {merged.output_segment_id}: "
              f"{merged.nodes_kept} nodes kept, {merged.nodes_removed} older versions dropped")
        dave = db.upsert_node("Person", "dave", props={"name": "Dave"})
        db.close(force=True)
        print(f"wrote dave={dave} after the flush, then closed without flushing: dave stays in the log")

        with Quarvelle.open(path) as again:
            print("reopened; the segment and the log gave back:")
            for key in ("alice", "bob", "carol", "dave"):
                show_person(again, key)
            edge = again.get_edge_by_triple(bob, globex, "WORKS_AT")
            employer = again.get_node(edge.to_id) if edge else None
            invalidated = again.get_edge(knows)
            company = again.get_node(acme)
            assert edge and employer and invalidated and company
            print(f"  bob works at {employer.props['name']} as {edge.props['role']}")
            print(f"  alice knows bob until {invalidated.valid_to} (invalidated)")
            assert company.props == {"name": "Acme Ltd", "employees": 120}
            # Graph reads see the edges valid at an instant: now unless at_epoch says otherwise.
            employers = [e.node_id for e in again.neighbors(bob, edge_label_filter=["WORKS_AT"])]
            before = [e.node_id for e in again.neighbors(bob, edge_label_filter=["WORKS_AT"],
                                                         at_epoch=now - 100 * DAY_MS)]
            assert employers == [globex] and before == [acme]
            print(f"  bob's employer now: {employers}; 100 days ago: {before}")
            reached = [(hit.node_id, hit.depth) for hit in again.traverse(carol, 3).items]
            print(f"  carol reaches (node, hops) {reached}: alice knows bob no longer")
            route = again.shortest_path(carol, alice)
            assert route is not None and again.shortest_path(alice, globex) is None
            print(f"  shortest path carol -> alice: {route.nodes}; alice -> globex: none now")
            # The default stops after 20 iterations; ask for enough to converge and say so.
            ranked = again.personalized_pagerank([carol], max_iterations=1000)
            scores = [f"{node}: {score:.3f}" for node, score in zip(ranked.node_ids, ranked.scores)]
            print(f"  personalized PageRank from carol: {', '.join(scores)} "
                  f"(converged={ranked.converged} after {ranked.iterations} iterations)")
            components = again.connected_components()
            print(f"  {len(set(components.values()))} weakly connected components of "
                  f"{len(components)} nodes")
            stats = again.stats()
            print(f"  stats: {stats.segment_count} segment(s), "
                  f"{stats.active_memtable_bytes} bytes in the active memtable")
        print("done")


if __name__ == "__main__":
    main()
