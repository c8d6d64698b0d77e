#!/usr/bin/python3
"""Reference pipeline: pyodbc fetchmany(100) + json.dumps of each chunk.

usage: pyodbc_fetch.py CONNECTION_STRING SQL
Prints: "pyodbc_fetch rows=N bytes=B seconds=S rows_per_s=R"
"""
import json
import sys
import time

import pyodbc


def main():
    conn = pyodbc.connect(sys.argv[1], autocommit=False)
    cur = conn.cursor()
    start = time.monotonic()
    cur.execute(sys.argv[2])
    rows = 0
    size = 0
    while True:
        chunk = cur.fetchmany(100)
        if not chunk:
            break
        rows += len(chunk)
        size += len(json.dumps([list(r) for r in chunk], default=str))
    seconds = time.monotonic() - start
    conn.commit()
    print(f"pyodbc_fetch rows={rows} bytes={size} seconds={seconds:.3f} "
          f"rows_per_s={rows / seconds:.0f}")


if __name__ == "__main__":
    main()
