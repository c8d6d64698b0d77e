#!/usr/bin/env bash
# Builds a SQLite sample database for the demo: a few small tables with every value type
# the agent converts, and a large table for streaming.
#   scripts/make-sample-db.sh [FILE] [ROWS]
# FILE defaults to <repo>/.cache/sample.db, ROWS (of table "big") to 100000. The file is
# rebuilt from scratch. Point a data source's "database" at it and select the SQLite
# registration (ODBCSYSINI from scripts/db-setup.sh).
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
file=${1:-$repo/.cache/sample.db}
rows=${2:-100000}
[[ $rows =~ ^[0-9]+$ ]] || { echo "make-sample-db: ROWS must be a number" >&2; exit 1; }
command -v sqlite3 >/dev/null || { echo "make-sample-db: sqlite3 not found (install sqlite3)" >&2; exit 1; }

mkdir -p "$(dirname "$file")"
rm -f "$file"
sqlite3 "$file" <<SQL
CREATE TABLE customers (id INTEGER PRIMARY KEY, name TEXT NOT NULL, city TEXT, active BIT NOT NULL,
                        created DATETIME NOT NULL);
INSERT INTO customers VALUES
  (1, 'Ana Müller', 'Zürich', 1, '2023-01-15 09:30:00'),
  (2, 'Bo Chen 陈', 'Shanghai', 1, '2023-03-02 14:05:10.250'),
  (3, 'Chloé Martin', NULL, 0, '2023-07-21 18:45:59'),
  (4, 'Dev 🚀 Team', 'Berlin', 1, '2024-02-29 00:00:00');

CREATE TABLE products (id INTEGER PRIMARY KEY, name TEXT NOT NULL, price DECIMAL(10,2) NOT NULL,
                       weight_kg REAL);
INSERT INTO products VALUES
  (1, 'Widget', '12.50', 0.25), (2, 'Gadget', '99.99', 1.5), (3, 'Gizmo', '0.10', NULL);

CREATE TABLE orders (id INTEGER PRIMARY KEY, customer_id INTEGER NOT NULL REFERENCES customers(id),
                     product_id INTEGER NOT NULL REFERENCES products(id), quantity INTEGER NOT NULL,
                     ordered DATETIME NOT NULL, note TEXT);
INSERT INTO orders VALUES
  (1, 1, 1, 3, '2024-01-05 10:00:00', NULL),
  (2, 2, 2, 1, '2024-01-06 11:30:00', 'gift "wrap"'),
  (3, 4, 3, 10, '2024-01-07 12:45:30.5', 'line1
line2');

-- A value without a JSON form, to show the error path.
CREATE TABLE attachments (id INTEGER PRIMARY KEY, content BLOB);
INSERT INTO attachments VALUES (1, X'89504e47');

CREATE TABLE big (id INTEGER PRIMARY KEY, amount DECIMAL(12,2), label TEXT, stamp DATETIME,
                  flag BIT, ratio REAL);
WITH RECURSIVE s(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM s WHERE n < $rows)
INSERT INTO big SELECT n, printf('%d.%02d', n / 100, n % 100), 'row label number ' || n,
                       datetime(1700000000 + n, 'unixepoch'), n % 2, n / 7.0
FROM s;
SQL
echo "$file"
