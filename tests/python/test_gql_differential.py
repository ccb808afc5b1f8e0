"""execute_gql against a plain-Python evaluation on generated read statements.

A generator (fixed seeds) writes statements over graph_row_oracle's random multigraph in each
layout: MATCH chains of one to three hops in every direction (some of them variable-length),
WHERE with comparisons, AND/OR/NOT, IS [NOT] NULL, IN and STARTS WITH, RETURN expressions,
DISTINCT, ORDER BY, SKIP and LIMIT, grouping aggregates, OPTIONAL MATCH, WITH chains, UNION [ALL]
and EXISTS subqueries. Each generated statement is kept as a small structure that renders its GQL
text and evaluates itself over the model: rows map aliases to values, a node or an edge being
("node", id) / ("edge", id) and null None, with three-valued logic throughout. Edges may serve
several fixed hops of one pattern; a variable-length hop walks distinct edges and gives one row
per walk.

Every statement is also read in pages through its cursor: the pages concatenate to the whole
result, in the stated order when the statement orders its rows (ORDER BY over every column, so
the order is total), as a multiset otherwise.
"""

import functools
import random
from collections import Counter

import pytest

import quarvelle
from graph_row_oracle import RandomGraph
from pipeline_oracle import compare_values

NOW = 2**62  # a read "now" is past every closed validity window of the random graph
OPTIONS = {"allow_full_scan": True}
STATEMENTS_PER_LAYOUT = 150
MAX_ROWS = 2000


# --- the model's view ------------------------------------------------------------------------

class View:
    """What a read sees of the model: visible nodes and edges, adjacency by direction."""

    def __init__(self, model):
        self.model = model
        self.nodes = [i for i in sorted(model.nodes) if model.node_visible(i)]
        self.edges = [e for e in sorted(model.edges) if model.edge_visible(e, NOW)]
        self.out, self.inc = {}, {}
        for e in self.edges:
            rec = model.edges[e]
            self.out.setdefault(rec["from"], []).append(e)
            self.inc.setdefault(rec["to"], []).append(e)

    def labels(self, node_id):
        return self.model.nodes[node_id]["labels"]

    def steps(self, node_id, direction, label):
        """(edge, far node) for every edge leaving node_id in the direction."""
        out = []
        if direction in ("out", "both"):
            out += [(e, self.model.edges[e]["to"]) for e in self.out.get(node_id, [])]
        if direction in ("in", "both"):
            out += [(e, self.model.edges[e]["from"]) for e in self.inc.get(node_id, [])
                    if not (direction == "both" and self.model.edges[e]["from"] == node_id)]
        return [(e, n) for e, n in out if label is None or self.model.edges[e]["label"] == label]

    def prop(self, value, key):
        if value is None:
            return None
        kind, ident = value
        rec = self.model.nodes[ident] if kind == "node" else self.model.edges[ident]
        return rec["props"].get(key)


# --- expressions ---------------------------------------------------------------------------

def lit_text(v):
    if isinstance(v, str):
        return f"'{v}'"
    if isinstance(v, list):
        return "[" + ", ".join(lit_text(x) for x in v) + "]"
    return "null" if v is None else str(v)


def render(e):
    k = e[0]
    if k == "lit":
        return lit_text(e[1])
    if k == "prop":
        return f"{e[1]}.{e[2]}"
    if k == "var":
        return e[1]
    if k == "cmp":
        return f"{render(e[2])} {e[1]} {render(e[3])}"
    if k in ("and", "or"):
        return f"({render(e[1])} {k.upper()} {render(e[2])})"
    if k == "not":
        return f"NOT ({render(e[1])})"
    if k == "isnull":
        return f"{render(e[1])} IS {'NOT ' if e[2] else ''}NULL"
    if k == "in":
        return f"{render(e[1])} IN {lit_text(e[2])}"
    if k == "starts":
        return f"{render(e[1])} STARTS WITH '{e[2]}'"
    if k == "arith":
        return f"({render(e[2])} {e[1]} {render(e[3])})"
    if k == "exists":
        return "EXISTS { " + e[1].text() + " }"
    if k == "agg":
        fn, distinct, arg = e[1], e[2], e[3]
        return f"{fn}(*)" if arg is None else f"{fn}({'DISTINCT ' if distinct else ''}{render(arg)})"
    raise AssertionError(e)


def ev(view, e, row):
    k = e[0]
    if k == "lit":
        return e[1]
    if k == "prop":
        return view.prop(row[e[1]], e[2])
    if k == "var":
        return row[e[1]]
    if k == "cmp":
        a, b = ev(view, e[2], row), ev(view, e[3], row)
        if a is None or b is None:
            return None
        return {"=": a == b, "<>": a != b, "<": a < b, "<=": a <= b, ">": a > b, ">=": a >= b}[e[1]]
    if k in ("and", "or"):
        a, b = ev(view, e[1], row), ev(view, e[2], row)
        decisive = k == "or"
        if a is decisive or b is decisive:
            return decisive
        if a is None or b is None:
            return None
        return not decisive
    if k == "not":
        v = ev(view, e[1], row)
        return None if v is None else not v
    if k == "isnull":
        return (ev(view, e[1], row) is not None) == e[2]
    if k == "in":
        v = ev(view, e[1], row)
        return None if v is None else v in e[2]
    if k == "starts":
        v = ev(view, e[1], row)
        return None if v is None else v.startswith(e[2])
    if k == "arith":
        a, b = ev(view, e[2], row), ev(view, e[3], row)
        if a is None or b is None:
            return None
        return {"+": a + b, "-": a - b, "*": a * b}[e[1]]
    if k == "exists":
        return bool(e[1].rows(view, [row]))
    raise AssertionError(e)


def aggregate(view, e, group):
    fn, distinct, arg = e[1], e[2], e[3]
    if arg is None:
        return len(group)
    values = [v for v in (ev(view, arg, r) for r in group) if v is not None]
    if distinct:
        values = list(dict.fromkeys(values))
    if fn == "count":
        return len(values)
    if not values:
        return None
    if fn == "sum":
        return sum(values)
    if fn == "avg":
        return sum(values) / len(values)
    return min(values) if fn == "min" else max(values)


def truth(view, where, row):
    return where is None or ev(view, where, row) is True


# --- patterns and clauses --------------------------------------------------------------------

class Pattern:
    """(n0:L)-[r0:T]->(n1)...: nodes [(alias, label)], hops [(edge alias, label, direction, hops)]
    where hops is None for a fixed hop or (min, max) for a variable-length one."""

    def __init__(self, nodes, hops, inline=None):
        self.nodes, self.hops = nodes, hops
        self.inline = inline or {}  # alias -> {key: value} written in the node pattern

    def text(self):
        def node(alias, label):
            props = self.inline.get(alias)
            body = " {" + ", ".join(f"{k}: {lit_text(v)}" for k, v in props.items()) + "}" if props else ""
            return f"({alias}{':' + label if label else ''}{body})"
        out = node(*self.nodes[0])
        for (alias, label, direction, var), n in zip(self.hops, self.nodes[1:]):
            body = (alias or "") + (":" + label if label else "") + (f"*{var[0]}..{var[1]}" if var else "")
            edge = f"[{body}]"
            out += {"out": f"-{edge}->", "in": f"<-{edge}-", "both": f"-{edge}-"}[direction] + node(*n)
        return out

    def aliases(self):
        return [a for a, _ in self.nodes] + [h[0] for h in self.hops if h[0]]

    def extend(self, view, row):
        """Every extension of the row by the pattern (bound aliases correlate)."""
        out = []

        def fits(alias, label, node_id, bound):
            if alias in bound:
                return bound[alias] == ("node", node_id)
            rec = view.model.nodes[node_id]
            for k, v in self.inline.get(alias, {}).items():
                if (rec["key"] if k == "key" else rec["props"].get(k)) != v:
                    return False
            return label is None or label in view.labels(node_id)

        def walks(start, label, direction, lo, hi):
            found = []

            def grow(at, used):
                if len(used) >= lo:
                    found.append(at)
                if len(used) == hi:
                    return
                for e, n in view.steps(at, direction, label):
                    if e not in used:
                        grow(n, used | {e})
            grow(start, frozenset())
            return found

        def step(i, at, bound):
            if i == len(self.hops):
                out.append(bound)
                return
            alias, label, direction, var = self.hops[i]
            n_alias, n_label = self.nodes[i + 1]
            if var:
                targets = [(None, n) for n in walks(at, label, direction, *var)]
            else:
                targets = view.steps(at, direction, label)
            for e, n in targets:
                if not fits(n_alias, n_label, n, bound):
                    continue
                nxt = dict(bound)
                nxt[n_alias] = ("node", n)
                if alias:
                    nxt[alias] = ("edge", e)
                step(i + 1, n, nxt)

        alias, label = self.nodes[0]
        starts = [row[alias][1]] if alias in row and row[alias] is not None else view.nodes
        if alias in row and row[alias] is None:
            return []
        for n in starts:
            if fits(alias, label, n, {}):
                step(0, n, {**row, alias: ("node", n)})
        return out


class Match:
    def __init__(self, pattern, where=None, optional=False):
        self.pattern, self.where, self.optional = pattern, where, optional

    def text(self):
        return (("OPTIONAL " if self.optional else "") + "MATCH " + self.pattern.text()
                + (f" WHERE {render(self.where)}" if self.where is not None else ""))

    def run(self, view, rows):
        out = []
        for row in rows:
            found = [r for r in self.pattern.extend(view, row) if truth(view, self.where, r)]
            if not found and self.optional:
                found = [{**row, **{a: None for a in self.pattern.aliases() if a not in row}}]
            out += found
        return out


class Project:
    """RETURN or WITH: items [(expr, name)], DISTINCT, ORDER BY [(name, desc)], SKIP, LIMIT,
    and (WITH only) WHERE."""

    def __init__(self, kind, items, distinct=False, order=(), skip=None, limit=None, where=None):
        self.kind, self.items, self.distinct = kind, items, distinct
        self.order, self.skip, self.limit, self.where = list(order), skip, limit, where

    def names(self):
        return [n for _, n in self.items]

    def text(self):
        def item(e, n):
            return n if e == ("var", n) else f"{render(e)} AS {n}"
        t = self.kind + (" DISTINCT " if self.distinct else " ") + ", ".join(item(e, n) for e, n in self.items)
        if self.order:
            t += " ORDER BY " + ", ".join(n + (" DESC" if d else "") for n, d in self.order)
        if self.skip is not None:
            t += f" SKIP {self.skip}"
        if self.limit is not None:
            t += f" LIMIT {self.limit}"
        if self.where is not None:
            t += f" WHERE {render(self.where)}"
        return t

    def run(self, view, rows):
        names = self.names()
        if any(e[0] == "agg" for e, _ in self.items):
            keys = [(e, n) for e, n in self.items if e[0] != "agg"]
            groups = {}
            for r in rows:
                groups.setdefault(tuple(ev(view, e, r) for e, _ in keys), []).append(r)
            if not groups and not keys:
                groups[()] = []
            out = []
            for group in groups.values():
                out.append({n: aggregate(view, e, group) if e[0] == "agg" else ev(view, e, group[0])
                            for e, n in self.items})
        else:
            out = [{n: ev(view, e, r) for e, n in self.items} for r in rows]
        if self.distinct:
            out = list({tuple(r[n] for n in names): r for r in reversed(out)}.values())[::-1]
        if self.order:
            def cmp(x, y):
                for n, d in self.order:
                    c = compare_values(x[n], y[n], d)
                    if c:
                        return c
                return 0
            out.sort(key=functools.cmp_to_key(cmp))
        out = out[self.skip or 0:]
        if self.limit is not None:
            out = out[:self.limit]
        return [r for r in out if truth(view, self.where, r)]


class Query:
    """Clauses ending in a RETURN; `union` (None, "UNION" or "UNION ALL") joins two such queries."""

    def __init__(self, clauses, union=None, other=None):
        self.clauses, self.union, self.other = clauses, union, other

    def text(self):
        t = " ".join(c.text() for c in self.clauses)
        return t if self.union is None else f"{t} {self.union} {self.other.text()}"

    def names(self):
        return self.clauses[-1].names()

    def ordered(self):
        return self.union is None and bool(self.clauses[-1].order)

    def rows(self, view, rows=None):
        rows = [{}] if rows is None else rows
        for c in self.clauses:
            rows = c.run(view, rows)
        if self.union is None:
            return rows
        names = self.names()
        out = [tuple(r[n] for n in names) for r in rows] + [tuple(r[n] for n in names)
                                                           for r in self.other.rows(view)]
        if self.union == "UNION":
            out = list(dict.fromkeys(out))
        return [dict(zip(names, t)) for t in out]


# --- the generator ---------------------------------------------------------------------------

class Gen:
    def __init__(self, rng):
        self.rng = rng
        self.n = 0

    def label(self, p=0.6):
        return self.rng.choice(["A", "B", "C"]) if self.rng.random() < p else None

    def pattern(self, first, hops, first_label=True, var_ok=True):
        rng = self.rng
        nodes = [(first, self.label(0.8) if first_label else None)]
        steps = []
        for i in range(hops):
            self.n += 1
            var = None
            if var_ok and rng.random() < 0.2:
                var = rng.choice([(1, 2), (1, 3), (2, 3), (0, 1)])
            alias = None if var or rng.random() < 0.15 else f"r{self.n}"
            steps.append((alias, rng.choice([None, None, "R", "S"]), rng.choice(["out", "in", "both"]), var))
            nodes.append((f"n{self.n}", self.label(0.4)))
        inline = {}
        for alias, _ in nodes:
            r = rng.random()
            if r < 0.06:
                inline[alias] = {"key": f"k{rng.randint(1, 26)}"}
            elif r < 0.12:
                inline[alias] = {"x": rng.randint(-2, 4)}
        return Pattern(nodes, steps, inline)

    def scalar(self, nodes, edges):
        """(expr, kind) with kind "int" or "str"."""
        rng = self.rng
        r = rng.random()
        if edges and r < 0.25:
            return ("prop", rng.choice(edges), "w"), "int"
        if r < 0.65:
            return ("prop", rng.choice(nodes), "x"), "int"
        if r < 0.85:
            return ("prop", rng.choice(nodes), "s"), "str"
        a = ("prop", rng.choice(nodes), "x")
        b = ("lit", rng.randint(-2, 3)) if rng.random() < 0.5 else ("prop", rng.choice(nodes), "x")
        return ("arith", rng.choice(["+", "-", "*"]), a, b), "int"

    def literal(self, kind):
        if kind == "int":
            return ("lit", self.rng.randint(-3, 6))
        return ("lit", self.rng.choice(["red", "green", "blue", "re"]))

    def condition(self, nodes, edges, depth=0):
        rng = self.rng
        r = rng.random()
        if depth < 2 and r < 0.3:
            op = rng.choice(["and", "or"])
            return (op, self.condition(nodes, edges, depth + 1), self.condition(nodes, edges, depth + 1))
        if depth < 2 and r < 0.38:
            return ("not", self.condition(nodes, edges, depth + 1))
        e, kind = self.scalar(nodes, edges)
        r = rng.random()
        if r < 0.15:
            return ("isnull", e, rng.random() < 0.5)
        if r < 0.3:
            if kind == "int":
                return ("in", e, sorted(rng.sample(range(-3, 7), 3)))
            return ("in", e, rng.sample(["red", "green", "blue"], 2))
        if r < 0.4 and kind == "str":
            return ("starts", e, rng.choice(["r", "gr", "bl", ""]))
        if kind == "int" and rng.random() < 0.2:
            other, _ = self.scalar(nodes, [])
            if other[0] == "prop" and other[2] == "s":
                other = ("prop", other[1], "x")
            return ("cmp", rng.choice(["=", "<>", "<", ">="]), e, other)
        return ("cmp", rng.choice(["=", "<>", "<", "<=", ">", ">="]), e, self.literal(kind))

    def items(self, nodes, edges, count, taken=()):
        out, names = [], set(taken)
        for i in range(count):
            if self.rng.random() < 0.35:
                alias = self.rng.choice(nodes + edges)
                if alias not in names:
                    out.append((("var", alias), alias))
                    names.add(alias)
                    continue
            out.append((self.scalar(nodes, edges)[0], f"c{i}"))
        return out

    def order_skip_limit(self, names):
        rng = self.rng
        if rng.random() < 0.5:
            return [], None, None
        order = [(n, rng.random() < 0.4) for n in rng.sample(names, len(names))]
        skip = rng.choice([None, None, 0, 1, 3])
        limit = rng.choice([None, 0, 2, 5, 20])
        return order, skip, limit

    def bound(self, pattern):
        nodes = [a for a, _ in pattern.nodes]
        edges = [h[0] for h in pattern.hops if h[0]]
        return nodes, edges

    def simple(self):
        rng = self.rng
        p = self.pattern("a", rng.choice([0, 1, 1, 2, 2, 3]))
        nodes, edges = self.bound(p)
        where = self.condition(nodes, edges) if rng.random() < 0.7 else None
        items = self.items(nodes, edges, rng.randint(1, 3))
        order, skip, limit = self.order_skip_limit([n for _, n in items])
        return Query([Match(p, where), Project("RETURN", items, rng.random() < 0.25, order, skip, limit)])

    def grouped(self):
        rng = self.rng
        p = self.pattern("a", rng.choice([0, 1, 1, 2]))
        nodes, edges = self.bound(p)
        where = self.condition(nodes, edges) if rng.random() < 0.5 else None
        keys = self.items(nodes, edges, rng.randint(0, 2))
        aggs = []
        for i in range(rng.randint(1, 2)):
            fn = rng.choice(["count", "count", "sum", "min", "max", "avg"])
            arg = None if fn == "count" and rng.random() < 0.5 else self.scalar(nodes, edges)
            if arg is not None and arg[1] == "str" and fn in ("sum", "avg"):
                arg = (("prop", nodes[0], "x"), "int")
            aggs.append((("agg", fn, fn != "avg" and rng.random() < 0.2, arg and arg[0]), f"g{i}"))
        items = keys + aggs
        order, skip, limit = self.order_skip_limit([n for _, n in items])
        return Query([Match(p, where), Project("RETURN", items, False, order, skip, limit)])

    def optional(self):
        rng = self.rng
        first = Match(Pattern([("a", self.label(1.0))], []),
                      self.condition(["a"], []) if rng.random() < 0.4 else None)
        p = self.pattern("a", rng.choice([1, 1, 2]))
        p.nodes[0] = ("a", None)
        nodes, edges = self.bound(p)
        where = self.condition(nodes[1:], edges) if rng.random() < 0.6 else None
        clauses = [first, Match(p, where, optional=True)]
        if rng.random() < 0.35:
            q = self.pattern("a", 1, var_ok=False)
            q.nodes[0] = ("a", None)
            qn, qe = self.bound(q)
            clauses.append(Match(q, ("and", self.condition(nodes[1:], edges), self.condition(qn[1:], qe))))
        items = [(("var", "a"), "a")] + self.items(nodes[1:], edges, rng.randint(1, 2), {"a"})
        order, skip, limit = self.order_skip_limit([n for _, n in items])
        clauses.append(Project("RETURN", items, False, order, skip, limit))
        return Query(clauses)

    def chained(self):
        rng = self.rng
        p = self.pattern("a", rng.choice([0, 1, 2]), var_ok=False)
        nodes, edges = self.bound(p)
        where = self.condition(nodes, edges) if rng.random() < 0.5 else None
        clauses = [Match(p, where)]
        r = rng.random()
        if r < 0.35:
            # WITH an aggregate, filtered after grouping
            agg = ("agg", "count", False, None) if rng.random() < 0.6 else ("agg", "sum", False, ("prop", nodes[-1], "x"))
            clauses.append(Project("WITH", [(("var", "a"), "a"), (agg, "v")],
                                   where=("cmp", rng.choice([">", ">=", "<"]), ("var", "v"), ("lit", rng.randint(0, 3)))))
            items = [(("var", "a"), "a"), (("var", "v"), "v")]
        elif r < 0.7:
            e, kind = self.scalar(nodes, edges)
            clauses.append(Project("WITH", [(("var", "a"), "a"), (e, "v")], rng.random() < 0.3,
                                   where=("isnull", ("var", "v"), True) if kind == "str" else
                                   ("cmp", rng.choice([">", "<=", "<>"]), ("var", "v"), ("lit", rng.randint(-2, 4)))))
            items = [(("var", "a"), "a"), (("var", "v"), "v")]
        else:
            # WITH a filter, then a second MATCH from the carried node
            clauses.append(Project("WITH", [(("var", "a"), "a")], rng.random() < 0.5,
                                   where=self.condition(["a"], [])))
            q = self.pattern("a", rng.choice([1, 2]), var_ok=False)
            q.nodes[0] = ("a", None)
            qn, qe = self.bound(q)
            clauses.append(Match(q, self.condition(qn, qe) if rng.random() < 0.5 else None))
            items = [(("var", "a"), "a")] + self.items(qn[1:], qe, 1, {"a"})
        order, skip, limit = self.order_skip_limit([n for _, n in items])
        clauses.append(Project("RETURN", items, rng.random() < 0.2, order, skip, limit))
        return Query(clauses)

    def branch(self, kinds):
        p = self.pattern("a", self.rng.choice([0, 1, 2]), var_ok=False)
        nodes, edges = self.bound(p)
        where = self.condition(nodes, edges) if self.rng.random() < 0.6 else None
        items = []
        for i, kind in enumerate(kinds):
            if kind == "node":
                items.append((("var", self.rng.choice(nodes)), f"u{i}"))
            else:
                e = ("prop", self.rng.choice(nodes), "x")
                items.append((e, f"u{i}"))
        return Query([Match(p, where), Project("RETURN", items)])

    def union(self):
        kinds = [self.rng.choice(["node", "int"]) for _ in range(self.rng.randint(1, 2))]
        left = self.branch(kinds)
        return Query(left.clauses, self.rng.choice(["UNION", "UNION ALL"]), self.branch(kinds))

    def exists(self):
        rng = self.rng
        inner_p = self.pattern("a", rng.choice([1, 1, 2]), var_ok=False)
        inner_p.nodes[0] = ("a", None)
        nodes, edges = self.bound(inner_p)
        inner = Query([Match(inner_p, self.condition(nodes[1:], edges) if rng.random() < 0.6 else None),
                       Project("RETURN", [(("var", nodes[-1]), nodes[-1])])])
        cond = ("exists", inner)
        if rng.random() < 0.3:
            cond = ("not", cond)
        if rng.random() < 0.4:
            cond = (rng.choice(["and", "or"]), cond, self.condition(["a"], []))
        items = [(("var", "a"), "a")] + self.items(["a"], [], rng.randint(0, 1), {"a"})
        order, skip, limit = self.order_skip_limit([n for _, n in items])
        return Query([Match(Pattern([("a", self.label(1.0))], []), cond),
                      Project("RETURN", items, False, order, skip, limit)])

    def statement(self):
        return self.rng.choice([self.simple, self.simple, self.grouped, self.optional, self.chained,
                                self.union, self.exists])()


# --- running ---------------------------------------------------------------------------------

def engine_value(v):
    if isinstance(v, dict) and "id" in v:
        return v["id"]
    if isinstance(v, float):
        return round(v, 9)
    return v


def model_value(v):
    if isinstance(v, tuple):
        return v[1]
    if isinstance(v, float):
        return round(v, 9)
    return v


def multiset(rows):
    return Counter(rows)


@pytest.fixture(scope="module", params=["memtable", "segments", "both"])
def graph(request, tmp_path_factory):
    db = quarvelle.Quarvelle.open(str(tmp_path_factory.mktemp("gqldiff") / "db"), wal_sync_mode="immediate")
    g = RandomGraph(db, seed={"memtable": 71, "segments": 72, "both": 73}[request.param], layout=request.param)
    yield g, View(g.model)
    db.close()


def read_pages(db, text, names, page_rows):
    rows, cursor, pages = [], None, 0
    while True:
        page = db.execute_gql(text, {}, max_rows=page_rows, cursor=cursor, **OPTIONS)
        assert page["columns"] == names
        assert len(page["rows"]) <= page_rows
        rows += [tuple(engine_value(r[c]) for c in names) for r in page["rows"]]
        pages += 1
        assert pages < 10_000
        cursor = page["next_cursor"]
        if cursor is None:
            return rows


def test_generated_statements_match_a_plain_evaluation(graph):
    g, view = graph
    rng = random.Random(f"gqldiff-{g.layout}")
    gen = Gen(rng)
    nonempty = 0
    for _ in range(STATEMENTS_PER_LAYOUT):
        while True:
            q = gen.statement()
            text, names = q.text(), q.names()
            want = [tuple(model_value(r[n]) for n in names) for r in q.rows(view)]
            if len(want) <= MAX_ROWS:  # one default page holds the whole result
                break
        result = g.db.execute_gql(text, {}, **OPTIONS)
        assert result["columns"] == names, text
        got = [tuple(engine_value(r[n]) for n in names) for r in result["rows"]]
        assert result["next_cursor"] is None, text
        if q.ordered():
            assert got == want, text
        else:
            assert multiset(got) == multiset(want), text
        nonempty += bool(want)
        pages = read_pages(g.db, text, names, rng.choice([1, 2, 3, 7]))
        if q.ordered():
            assert pages == want, text
        else:
            assert multiset(pages) == multiset(want), text
    assert nonempty > STATEMENTS_PER_LAYOUT // 2, "the generator should give most statements some rows"


@pytest.mark.parametrize("optional", [
    "OPTIONAL MATCH (a)-[r]->(n {key: 'c'})",          # a key on a node without a label
    "OPTIONAL MATCH (a)-[r]->(n:B:C {key: 'b'})",      # a key on a node with two labels
    "OPTIONAL MATCH (a)-[r {w: null}]->(n)",           # a null-valued edge property
])
def test_optional_pattern_constraints_null_extend_rather_than_drop(tmp_path, optional):
    db = quarvelle.Quarvelle.open(str(tmp_path / "db"))
    a = db.upsert_node(["A"], "a")
    b = db.upsert_node(["B"], "b")
    db.upsert_node(["B"], "c")
    db.upsert_edge(a, b, "R", props={"w": 1})
    for tail in ("RETURN a, n", "WITH a, n RETURN a, n"):  # graph-row and pipeline targets
        rows = db.execute_gql(f"MATCH (a:A) {optional} {tail}")["rows"]
        assert [(r["a"]["id"], r["n"]) for r in rows] == [(a, None)]
    db.close()
