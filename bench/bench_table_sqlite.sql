-- Benchmark table for SQLite; the bench script replaces @ROWS@ with the row count.
DROP TABLE IF EXISTS bench_rows;
CREATE TABLE bench_rows (
    id INTEGER PRIMARY KEY,
    amount DECIMAL(12, 2) NOT NULL,
    label VARCHAR(20) NOT NULL,
    created DATETIME NOT NULL,
    flag BIT NOT NULL,
    ratio FLOAT NOT NULL
);
WITH RECURSIVE g(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM g WHERE i < @ROWS@)
INSERT INTO bench_rows
SELECT i,
       (i % 1000000) / 100.0 + 0.25,
       printf('%08x-bench-row-x', (i * 2654435761) % 4294967296),
       datetime('2024-01-01 00:00:00', '+' || i || ' seconds'),
       i % 2,
       i / 7.0
FROM g;
