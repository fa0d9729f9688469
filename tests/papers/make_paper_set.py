#!/usr/bin/env python3
"""Writes a small paper data set for the tests, and hostile variants of some of its files.

Standard library only; on purpose it shares nothing with the application's readers, so the tests
compare two separate readings of the same rules. Layout under the output folder:
  topic-map/...            the files a download host serves (descriptor, indexes, data, core files)
  hostile/<case>/<path>    single hostile files, each hash-named so that only its content is wrong
  expected.json            what the tests expect the application to read from the set
"""
import gzip
import hashlib
import json
import os
import sys

VERSION = "2024.06.01"
CURRENT_YEAR = 2024


def sha12(data):
    return hashlib.sha256(data).hexdigest()[:12]


def bucket(text, n):
    return int.from_bytes(hashlib.sha256(text.encode("utf-8")).digest()[:4], "big") % n


def shard(pid):
    import re
    m = re.match(r"^(\d{2})(\d{2})\.(\d{4,5})$", pid)
    if m:
        yymm = int(m.group(1) + m.group(2))
        if (yymm > 1500) == (len(m.group(3)) == 5):
            return "%04d/%03d" % (yymm, int(m.group(3)) // 500)
    m = re.match(r"^([a-z]+(?:-[a-z]+)*)(?:\.[A-Za-z-]+)?/(\d{2})(\d{2})(\d{3})$", pid)
    if m:
        return "old/%s/%s%s/%03d" % (m.group(1), m.group(2), m.group(3), int(m.group(4)) // 500)
    return "other/" + hashlib.sha256(pid.encode("utf-8")).hexdigest()[:2]


def key_of(pid):
    import re
    m = re.match(r"^(\d{2})(\d{2})\.(\d{4,5})$", pid)
    if not m:
        return None
    yymm = int(m.group(1) + m.group(2))
    if (yymm > 1500) != (len(m.group(3)) == 5):
        return None
    return yymm * 100000 + int(m.group(3))


# Each paper: id, title, categories, created, authors, abstract, segment, topic, terms (term -> posting value).
PAPERS = [
    dict(id="2401.01234", title="Graph neural networks for molecules", categories=["cs.LG", "physics.chem-ph"],
         created="2024-01-05", authors="A. Author, B. Author", abstract="We   train graph neural\nnetworks on molecules.",
         segment="current", topic=1, terms={"graph": 200, "neural": 180, "molecules": 150},
         novelty={"new_claims": [{"claim": "Message passing suffices", "sentence": "We show it."}], "claims": 3,
                  "prior_papers": 12, "novelty": 0.75}),
    dict(id="2402.05678", title="Neural operators for fluids", categories=["cs.LG"], created="2024-02-10",
         authors="C. Author", abstract="Operators learn fluid flow.", segment="current", topic=2,
         terms={"neural": 200, "operators": 220, "fluids": 150}),
    dict(id="2301.00001", title="Graph colouring bounds", categories=["math.CO"], created="2023-01-02",
         authors="D. Author", abstract="Bounds on graph colouring.", segment="frozen", topic=3,
         terms={"graph": 220, "colouring": 200}),
    dict(id="2302.00002", title="Spectral graph theory notes", categories=["math.CO"], created="2023-02-02",
         authors="E. Author", abstract="Eigenvalues of graphs.", segment="frozen", topic=3,
         terms={"graph": 120, "spectral": 210}),
    dict(id="0704.0001", title="An early paper on dualities", categories=["hep-th"], created="2007-04-02",
         authors="F. Author", abstract="Dualities of strings.", segment="frozen", topic=4,
         terms={"duality": 200, "string": 200}),
    dict(id="hep-th/9901001", title="Dualities in string theory", categories=["hep-th"], created="1999-01-01",
         authors="G. Author", abstract="String dualities revisited.", segment="frozen", topic=4,
         terms={"duality": 230, "string": 180}),
    dict(id="math.GT/0309136", title="Knot invariants", categories=["math.GT"], created="2003-09-01",
         authors="H. Author", abstract="Invariants of knots.", segment="frozen", topic=5, terms={"knot": 250}),
    dict(id="misc-0001", title="A paper with an unusual id", categories=["cs.DL"], created="2020",
         authors="I. Author", abstract="Catalogues of papers.", segment="frozen", topic=None,
         terms={"catalogues": 200}),
    dict(id="2405.11111", title="Graph transformers", categories=["cs.LG"], created="2024-05-01",
         authors="J. Author", abstract="Attention over graphs.", segment="current", topic=1,
         terms={"graph": 150, "transformers": 230}),
    dict(id="2403.22222", title="Neuronale Netze für Graphen", categories=["cs.LG"], created="2024-03-01",
         authors="K. Autor", abstract="Neuronale Netze lernen auf Graphen.", segment="current", topic=1,
         terms={"neuronale": 210, "graphen": 200}),
    # Marked for "graph" only (marker 1, strength 0): found by nothing but the mark, so never ranked.
    dict(id="2404.33333", title="Only marked", categories=["cs.LG"], created="2024-04-01", authors="L. Author",
         abstract="", segment="current", topic=None, terms={"graph": 256}),
]
TOPICS = [{"id": 1, "label": "Graph learning"}, {"id": 2, "label": "Scientific machine learning"},
          {"id": 3, "label": "Combinatorics"}, {"id": 4, "label": "String theory"}, {"id": 5, "label": "Topology"}]


class Writer:
    def __init__(self, root):
        self.root = root
        self.served = []

    def put(self, rel, value, gz=False, hashed=True):
        text = json.dumps(value, ensure_ascii=False, separators=(",", ":")).encode("utf-8")
        if hashed:
            base, ext = os.path.splitext(rel)
            rel = "%s.%s%s" % (base, sha12(text), ext + (".gz" if gz else ""))
        data = gzip.compress(text, mtime=0) if gz else text
        path = os.path.join(self.root, "topic-map", rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)
        self.served.append(rel)
        return rel


def build(out):
    w = Writer(out)
    # Papers side: meta and text files per shard, grouped by shard group.
    shards = {}
    for p in PAPERS:
        shards.setdefault(shard(p["id"]), []).append(p)
    groups, topic_groups = {}, {}
    for sh, papers in sorted(shards.items()):
        meta = w.put("papers/meta-%s.json" % sh.replace("/", "-"),
                     {"papers": [{"id": p["id"], "title": p["title"], "categories": p["categories"],
                                  "created": p["created"]} for p in papers]})
        texts = []
        for p in papers:
            entry = {"id": p["id"], "authors": p["authors"], "abstract": p["abstract"]}
            if "novelty" in p:
                entry["novelty"] = p["novelty"]
            texts.append(entry)
        # A paper in the meta file but not in the text file reads with no authors and no abstract.
        texts = [t for t in texts if t["id"] != "2302.00002"]
        text = w.put("papers/text-%s.json" % sh.replace("/", "-"), {"papers": texts}, gz=True)
        group = sh.split("/")[0]
        groups.setdefault(group, {})[sh] = {"meta": meta.split("/", 1)[1], "text": text.split("/", 1)[1]}
        topics = {p["id"]: p["topic"] for p in papers if p["topic"] is not None}
        tfile = w.put("papers/topics-%s.json" % sh.replace("/", "-"), {"topics": topics})
        topic_groups.setdefault(group, {})[sh] = tfile.split("/", 1)[1]
    group_names = {g: w.put("papers/group-%s.json" % g, {"chunks": c}).split("/", 1)[1] for g, c in groups.items()}
    topic_group_names = {g: w.put("papers/tgroup-%s.json" % g, {"chunks": c}).split("/", 1)[1]
                         for g, c in topic_groups.items()}
    recent = {}
    for cat in sorted({c for p in PAPERS for c in p["categories"]}):
        ids = [p["id"] for p in sorted(PAPERS, key=lambda p: p["created"], reverse=True) if cat in p["categories"]]
        recent[cat] = w.put("papers/recent-%s.json" % cat, {"ids": ids}).split("/", 1)[1]
    papers_index = w.put("index/papers.json", {"version": VERSION, "recent": recent, "groups": group_names,
                                               "topic_groups": topic_group_names})

    # Search side: statistics routed over two files per segment, postings over two buckets per header.
    routes = {"frozen": 2, "current": 1}
    stats = {seg: [dict() for _ in range(n)] for seg, n in routes.items()}
    postings = {}
    for p in PAPERS:
        for term, value in p["terms"].items():
            for cat in p["categories"]:
                postings.setdefault((cat, p["segment"]), {}).setdefault(term, []).append((p["id"], value))
            table = stats[p["segment"]][bucket(term, routes[p["segment"]])]
            entry = table.setdefault(term, {"df": 0, "c": {}})
            entry["df"] += 1
            for cat in p["categories"]:
                entry["c"][cat] = entry["c"].get(cat, 0) + 1
    route = {seg: [w.put("search/terms-%s-%d.json" % (seg, i), {"terms": t}).split("/", 1)[1]
                   for i, t in enumerate(tables)] for seg, tables in stats.items()}
    segments = {}
    for cat in sorted({c for p in PAPERS for c in p["categories"]}):
        for seg in ("frozen", "current"):
            files = [dict() for _ in range(2)]
            for term, entries in postings.get((cat, seg), {}).items():
                numeric = sorted((key_of(i), v) for i, v in entries if key_of(i) is not None)
                text = [(i, v) for i, v in entries if key_of(i) is None]
                gaps, last = [], 0
                for k, _ in numeric:
                    gaps.append(k - last)
                    last = k
                files[bucket(term, 2)][term] = {"n": gaps, "nw": [v for _, v in numeric],
                                                "s": [i for i, _ in text], "sw": [v for _, v in text]}
            names = [w.put("search/post-%s-%s-%d.json" % (cat, seg, i), {"terms": f}, gz=(i == 1)).split("/", 1)[1]
                     for i, f in enumerate(files)]
            header = w.put("search/head-%s-%s.json" % (cat, seg), {"names": names, "buckets": 2})
            segments.setdefault(cat, {})[seg] = header.split("/", 1)[1]
    category_docs = {}
    for p in PAPERS:
        for cat in p["categories"]:
            category_docs[cat] = category_docs.get(cat, 0) + 1
    search_index = w.put("index/search.json", {"version": VERSION, "route": route, "current_year": CURRENT_YEAR,
                                               "docs": len(PAPERS), "category_docs": category_docs,
                                               "segments": segments, "languages": ["en", "de"]}, gz=True)

    w.put("core/%s/map.json" % VERSION, {"nodes": TOPICS + [{"id": "bad", "label": 1}]}, hashed=False)
    w.put("core/%s/categories.json" % VERSION,
          {"nodes": [{"code": c} for c in sorted(category_docs)],
           "edges": [{"source": "cs.LG", "target": "physics.chem-ph", "papers": 1},
                     {"source": "math.CO", "target": "cs.LG", "papers": 3}]}, hashed=False)
    w.put("dataset.json", {"version": VERSION, "format_version": 1, "core": {"format_version": 5},
                           "extensions": {"papers": {"format_version": 2, "index": papers_index},
                                          "search": {"format_version": 4, "index": search_index}}}, hashed=False)

    expected = {
        "version": VERSION,
        "served": sorted(w.served),
        "papers_index": papers_index,
        "search_index": search_index,
        "shards": {p["id"]: shard(p["id"]) for p in PAPERS},
        "buckets": [{"text": t, "n": n, "bucket": bucket(t, n)}
                    for t in ("graph", "neural", "neuronale", "ü", "知识", "knot") for n in (1, 2, 7, 1000)],
        # Best first, by construction of the strengths above.
        "queries": [
            {"query": "graph neural", "top": ["2401.01234"]},
            {"query": "string duality", "top": ["hep-th/9901001", "0704.0001"]},
            {"query": "knot", "top": ["math.GT/0309136"]},
            {"query": "catalogues", "top": ["misc-0001"]},
            {"query": "neuronale graphen", "top": ["2403.22222"]},
        ],
    }
    with open(os.path.join(out, "expected.json"), "w", encoding="utf-8") as f:
        json.dump(expected, f, ensure_ascii=False, indent=1)


def hostile(out):
    def put(case, rel, data, hashed_over=None):
        base, ext = rel.split(".", 1)
        name = "%s.%s.%s" % (base, sha12(hashed_over if hashed_over is not None else data), ext)
        path = os.path.join(out, "hostile", case, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data if not ext.endswith("gz") else gzip.compress(data, mtime=0))
        return name

    # 300 MiB of spaces inflate from well under a megabyte; hashed over what they inflate to.
    bomb = hashlib.sha256()
    chunk = b" " * (1 << 20)
    raw = gzip.compress(b"", mtime=0)
    import zlib
    comp = zlib.compressobj(9, zlib.DEFLATED, 31)
    parts = []
    for _ in range(300):
        bomb.update(chunk)
        parts.append(comp.compress(chunk))
    parts.append(comp.flush())
    name = "papers/bomb.%s.json.gz" % bomb.hexdigest()[:12]
    path = os.path.join(out, "hostile", "bomb", name)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(b"".join(parts))
    del raw
    put("deep", "papers/deep.json", b"[" * 100000 + b"]" * 100000)
    put("wrongtypes", "papers/meta.json", json.dumps({"papers": [{"id": "2401.01234", "title": 7}]}).encode())
    put("negativegaps", "search/post.json",
        json.dumps({"terms": {"graph": {"n": [240100001, -5], "nw": [100, 100]}}}).encode())
    put("nancounts", "search/terms.json", json.dumps({"terms": {"graph": {"df": -3, "c": {"cs.LG": -1}}}}).encode())


if __name__ == "__main__":
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    build(out)
    hostile(out)
    open(os.path.join(out, "stamp"), "w").write("done\n")
