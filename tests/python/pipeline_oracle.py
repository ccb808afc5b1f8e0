"""A plain-Python evaluation of graph pipeline requests over graph_row_oracle's model, for the
differential tests of query_graph_pipeline.

run_pipeline() evaluates the stages one after the other over rows that map aliases to values:
a node or an edge is ("node", id) / ("edge", id), everything else a Python value (None is null).
A "match" stage extends every row with the bindings of its pattern (aliases bound by earlier
stages correlate it; an optional match keeps an unmatched row with its new aliases null); a
"with" or "return" stage projects its items (grouping by its plain items when any item holds an
aggregate), then applies DISTINCT, ORDER BY, SKIP, LIMIT and WHERE in that order. The result is
the final rows as tuples in column order, with node and edge values as their ids.

The order of rows whose ORDER BY keys tie is the engine's own (it breaks ties by each row's
bindings), so callers compare such results as multisets; collect() lists are returned sorted for
the same reason. A "union" stage runs each branch over the same input rows and concatenates
their results in branch order, keeping the first of equal rows unless "all" is set. A "call" stage
joins every row with the rows its inner pipeline returns from the row's imported aliases (a row
without inner rows is dropped); an {"exists": ...} expression is true when its inner pipeline
returns a row; an optional match's "optional_candidate_where" filters its matches without
removing the row.
"""

import functools

from graph_row_oracle import _node_ok, _orientations, read_pages

AGGREGATES = ("count", "sum", "avg", "min", "max", "collect")

# The pipeline being evaluated: its epoch (inner pipelines of EXISTS read their edges at it), the
# subquery invocations and cache hits the engine reports, and per running stage (innermost last)
# the EXISTS answers by subquery and correlation key, since the engine answers each key once per
# stage.
_RUN = {"epoch": None, "invocations": 0, "cache_hits": 0, "stages": []}


class Row:
    """One binding row: alias -> value."""

    def __init__(self, values):
        self.values = dict(values)


def _record(model, value):
    kind, ident = value
    return model.nodes[ident] if kind == "node" else model.edges[ident]


def _order_key_atom(v):
    # The engine's atom kind order: bool, number, string, then elements; null last.
    if isinstance(v, bool):
        return (0, v)
    if isinstance(v, (int, float)):
        return (1, v)
    if isinstance(v, str):
        return (2, v)
    if isinstance(v, tuple):
        return (3 if v[0] == "node" else 4, v[1])
    raise TypeError(f"not orderable: {v!r}")


def compare_values(a, b, descending=False):
    """The engine's value order for ORDER BY: nulls last in both directions."""
    if a is None or b is None:
        return (a is None) - (b is None)
    ka, kb = _order_key_atom(a), _order_key_atom(b)
    c = (ka > kb) - (ka < kb)
    return -c if descending else c


def canonical(v):
    """The grouping identity of a value: numbers by value, lists element by element."""
    if isinstance(v, bool):
        return ("b", v)
    if isinstance(v, (int, float)):
        return ("n", v)
    if isinstance(v, list):
        return ("l", tuple(canonical(x) for x in v))
    return ("v", v)


def evaluate(model, expr, row):
    """The value of a request expression over one pipeline row."""
    if expr is None or isinstance(expr, (bool, int, float, str)):
        return expr
    if "property" in expr:
        ref = expr["property"]
        value = row.values[ref["alias"]]
        if value is None:
            return None
        return _record(model, value)["props"].get(ref["key"])
    if "node_field" in expr:
        ref = expr["node_field"]
        value = row.values[ref["alias"]]
        if value is None:
            return None
        return {"id": value[1], "labels": model.nodes[value[1]]["labels"]}[ref["field"]]
    if "binding" in expr:
        return row.values[expr["binding"]]
    if "exists" in expr:
        sub = expr["exists"]
        answers = _RUN["stages"][-1]
        key = (id(sub), _correlation_key(sub, row))
        if key in answers:
            _RUN["cache_hits"] += 1
        else:
            _RUN["invocations"] += 1
            answers[key] = bool(run_subquery(model, sub, row, _RUN["epoch"]))
        return answers[key]
    if "aggregate" in expr:
        raise ValueError("aggregate outside an aggregating projection")
    op = expr["op"]
    if op == "not":
        v = evaluate(model, expr["expr"], row)
        return None if v is None else not v
    left = evaluate(model, expr["left"], row)
    if op in ("and", "or"):
        right = evaluate(model, expr["right"], row)
        decisive = op == "or"
        if left is decisive or right is decisive:
            return decisive
        if left is None or right is None:
            return None
        return not decisive
    right = evaluate(model, expr["right"], row)
    if left is None or right is None:
        return None
    if op in ("+", "-", "*"):
        return {"+": left + right, "-": left - right, "*": left * right}[op]
    if op == "in":
        return left in right
    return {"=": left == right, "<>": left != right, "<": left < right, "<=": left <= right,
            ">": left > right, ">=": left >= right}[op]


def contains_aggregate(expr):
    if isinstance(expr, dict):
        if "aggregate" in expr:
            return True
        return any(contains_aggregate(v) for v in expr.values())
    if isinstance(expr, list):
        return any(contains_aggregate(v) for v in expr)
    return False


def item_name(item):
    if "as" in item:
        return item["as"]
    expr = item["expr"]
    if "binding" in expr:
        return expr["binding"]
    raise ValueError("an item without alias must be a plain binding here")


# --- match ---------------------------------------------------------------------------------

def _match_row(model, stage, row, epoch):
    """The extensions of one row by the stage's pattern, before WHERE."""
    patterns = {n["alias"]: n for n in stage.get("nodes", [])}
    pieces = stage.get("pieces", [])
    visible = [e for e in sorted(model.edges) if model.edge_visible(e, epoch)]
    start = dict(row.values)
    for alias, pattern in patterns.items():
        if alias in start and (start[alias] is None or not _node_ok(model, pattern, start[alias][1])):
            return []
    out = []

    def node_fits(alias, node_id, bound):
        if alias in bound:
            return bound[alias] == ("node", node_id)
        return _node_ok(model, patterns.get(alias, {}), node_id)

    def extend(i, bound):
        if i == len(pieces):
            out.append(Row(bound))
            return
        p = pieces[i]
        for edge_id in visible:
            edge = model.edges[edge_id]
            if p.get("labels") and edge["label"] not in p["labels"]:
                continue
            for a, b in _orientations(edge, p.get("direction", "outgoing")):
                if not node_fits(p["from"], a, bound):
                    continue
                nxt = dict(bound)
                nxt[p["from"]] = ("node", a)
                if not node_fits(p["to"], b, nxt):
                    continue
                nxt[p["to"]] = ("node", b)
                nxt[p["alias"]] = ("edge", edge_id)
                extend(i + 1, nxt)

    if pieces:
        extend(0, start)
    else:
        for alias in patterns:
            if alias in start:
                continue
            for node_id in sorted(model.nodes):
                if _node_ok(model, patterns[alias], node_id):
                    out.append(Row({**start, alias: ("node", node_id)}))
            return out
        out.append(Row(start))
    return out


def run_match(model, stage, rows, epoch):
    new_aliases = [n["alias"] for n in stage.get("nodes", [])] + [p["alias"] for p in stage.get("pieces", [])]
    out = []
    for row in rows:
        matched = _match_row(model, stage, row, epoch)
        if stage.get("where") is not None:
            matched = [m for m in matched if evaluate(model, stage["where"], m) is True]
        if stage.get("optional_candidate_where") is not None:
            matched = [m for m in matched if evaluate(model, stage["optional_candidate_where"], m) is True]
        if not matched and stage.get("optional"):
            matched = [Row({**row.values, **{a: None for a in new_aliases if a not in row.values}})]
        out.extend(matched)
    return out


# --- project -------------------------------------------------------------------------------

def _finish_aggregate(fn, values, distinct):
    if distinct:
        seen, kept = set(), []
        for v in values:
            if canonical(v) not in seen:
                seen.add(canonical(v))
                kept.append(v)
        values = kept
    if fn == "count":
        return len(values)
    if fn == "collect":
        return sorted(values, key=functools.cmp_to_key(compare_values))
    if not values:
        return None
    if fn == "sum":
        return sum(values)
    if fn == "avg":
        return float(sum(values)) / len(values)
    return min(values) if fn == "min" else max(values)


def _eval_aggregated(model, expr, group_rows):
    """An item expression of an aggregating stage over the rows of one group."""
    if isinstance(expr, dict) and "aggregate" in expr:
        a = expr["aggregate"]
        if "arg" not in a:
            return len(group_rows)
        values = [evaluate(model, a["arg"], r) for r in group_rows]
        return _finish_aggregate(a["function"], [v for v in values if v is not None], a.get("distinct", False))
    if isinstance(expr, dict) and "op" in expr and contains_aggregate(expr):
        left = _eval_aggregated(model, expr["left"], group_rows)
        right = _eval_aggregated(model, expr["right"], group_rows)
        return evaluate(model, {"op": expr["op"], "left": left, "right": right}, Row({}))
    return evaluate(model, expr, group_rows[0])


def run_project(model, stage, rows):
    items = stage["items"]
    names = [item_name(i) for i in items]
    if any(contains_aggregate(i["expr"]) for i in items):
        keys = [i for i in items if not contains_aggregate(i["expr"])]
        groups = {}
        for r in rows:
            k = tuple(canonical(evaluate(model, i["expr"], r)) for i in keys)
            groups.setdefault(k, []).append(r)
        if not groups and not keys:
            groups[()] = []
        out = []
        for group_rows in groups.values():
            values = {}
            for name, item in zip(names, items):
                values[name] = _eval_aggregated(model, item["expr"], group_rows)
            out.append(Row(values))
    else:
        out = [Row({n: evaluate(model, i["expr"], r) for n, i in zip(names, items)}) for r in rows]
    if stage.get("distinct"):
        seen, kept = set(), []
        for r in out:
            k = tuple(canonical(r.values[n]) for n in names)
            if k not in seen:
                seen.add(k)
                kept.append(r)
        out = kept
    order = stage.get("order_by", [])
    if order:
        def cmp(x, y):
            for o in order:
                c = compare_values(evaluate(model, o["expr"], x), evaluate(model, o["expr"], y),
                                   o.get("direction") == "desc")
                if c:
                    return c
            return 0
        out.sort(key=functools.cmp_to_key(cmp))
    skip = stage.get("skip", 0)
    out = out[skip:]
    if "limit" in stage:
        out = out[:stage["limit"]]
    if stage.get("where") is not None:
        out = [r for r in out if evaluate(model, stage["where"], r) is True]
    return out


def output_value(v):
    if isinstance(v, tuple):
        return v[1]
    if isinstance(v, list):
        return [output_value(x) for x in v]
    return v


# --- union --------------------------------------------------------------------------------

def output_names(stages):
    """The columns of a pipeline: its RETURN's, or its final union's first branch's."""
    last = stages[-1]
    if last["kind"] == "union":
        return output_names(last["branches"][0]["stages"])
    return [item_name(i) for i in last["items"]]


def run_union(model, stage, rows, epoch):
    """Every branch over the same input rows, their results in branch order; without "all", the
    first row of each distinct tuple of column values."""
    out = []
    for branch in stage["branches"]:
        out += run_stages(model, branch["stages"], rows, epoch)
    if not stage.get("all"):
        names = output_names(stage["branches"][0]["stages"])
        seen, kept = set(), []
        for r in out:
            k = tuple(canonical(r.values[n]) for n in names)
            if k not in seen:
                seen.add(k)
                kept.append(r)
        out = kept
    return out


# --- subqueries ----------------------------------------------------------------------------

def _correlation_key(subquery, row):
    return tuple(canonical(row.values[a]) for a in subquery.get("import_aliases", []))


def run_subquery(model, subquery, row, epoch):
    """The inner rows of a CALL or EXISTS subquery for one outer row: its stages run from a row
    holding only the imported aliases."""
    seed = Row({a: row.values[a] for a in subquery.get("import_aliases", [])})
    return run_stages(model, subquery["query"]["stages"], [seed], epoch)


def run_call(model, stage, rows, epoch):
    names = [item_name(i) for i in stage["query"]["stages"][-1]["items"]]
    out = []
    results = {}
    for row in rows:
        key = _correlation_key(stage, row)
        if key in results:
            _RUN["cache_hits"] += 1
        else:
            _RUN["invocations"] += 1
            results[key] = run_subquery(model, stage, row, epoch)
        for inner in results[key]:
            out.append(Row({**row.values, **{n: inner.values[n] for n in names}}))
    return out


def run_stages(model, stages, rows, epoch):
    for stage in stages:
        _RUN["stages"].append({})
        rows = _run_stage(model, stage, rows, epoch)
        _RUN["stages"].pop()
    return rows


def _run_stage(model, stage, rows, epoch):
    if stage["kind"] == "match":
        return run_match(model, stage, rows, epoch)
    if stage["kind"] in ("with", "return"):
        return run_project(model, stage, rows)
    if stage["kind"] == "call":
        return run_call(model, stage, rows, epoch)
    if stage["kind"] == "union":
        return run_union(model, stage, rows, epoch)
    raise ValueError(f"stage kind {stage['kind']} is not modelled")


def subquery_counts():
    """The subquery invocations and cache hits of the last run_pipeline."""
    return _RUN["invocations"], _RUN["cache_hits"]


def run_pipeline(model, request, epoch):
    """The final rows of a pipeline request as tuples in column order, and the column names."""
    _RUN.update(epoch=epoch, invocations=0, cache_hits=0, stages=[])
    rows = run_stages(model, request["stages"], [Row({})], epoch)
    names = output_names(request["stages"])
    return [tuple(output_value(r.values[n]) for n in names) for r in rows], names


def read_pipeline_pages(db, request, page_limit, skip=0):
    """Every page of a pipeline request, following next_cursor; the rows as tuples."""
    return read_pages(db.query_graph_pipeline, request, page_limit, skip)
