"""The import a user could write in thirty lines: the tones of .syx files
(with the texts of the catalogue beside each, when there is one) into an
SQLite table keyed like the library (the 18 tone bytes unique, the
instrument indexed), in one transaction, durable (WAL, synchronous FULL).
The yardstick for `polykeep import` (./dev bench).

    /usr/bin/python3 bench/import_sqlite.py DB FILE.syx...
"""
import json
import os
import re
import sqlite3
import sys

db = sqlite3.connect(sys.argv[1], isolation_level=None)
db.execute("PRAGMA journal_mode=WAL")
db.execute("PRAGMA synchronous=FULL")
db.execute("CREATE TABLE IF NOT EXISTS patch (tone BLOB PRIMARY KEY, instrument TEXT, description TEXT)")
db.execute("CREATE INDEX IF NOT EXISTS by_instrument ON patch (instrument)")
dump = re.compile(rb"\xf0\x41\x30[\x00-\x0f]([\x00-\x7f])([\x00-\x7f]{18})\xf7")
imported = on_file = 0
db.execute("BEGIN")
for name in sys.argv[2:]:
    with open(name, "rb") as f:
        data = f.read()
    beside = os.path.splitext(name)[0] + ".json"
    texts = {}
    if os.path.exists(beside):
        with open(beside) as f:
            texts = {e["position"]: e for e in json.load(f)["patches"]}
    for i, m in enumerate(dump.finditer(data)):
        patch = m.group(1)[0]
        e = texts.get(i, {"instrument": "Imported",
                          "description": "%s%d%d %s" % ("AB"[patch // 64], patch // 8 % 8 + 1, patch % 8 + 1,
                                                        os.path.basename(name))})
        cur = db.execute("INSERT OR IGNORE INTO patch VALUES (?, ?, ?)", (m.group(2), e["instrument"], e["description"]))
        imported += cur.rowcount
        on_file += 1 - cur.rowcount
db.execute("COMMIT")
print("imported %d, already on file %d" % (imported, on_file))
