-- Benchmark table for PostgreSQL; run with: psql -v rows=N -f bench_table_pg.sql
DROP TABLE IF EXISTS bench_rows;
CREATE TABLE bench_rows (
    id integer PRIMARY KEY,
    amount decimal(12, 2) NOT NULL,
    label varchar(20) NOT NULL,
    created timestamp NOT NULL,
    flag boolean NOT NULL,
    ratio double precision NOT NULL
);
INSERT INTO bench_rows
SELECT i,
       (i % 1000000) / 100.0 + 0.25,
       lpad(to_hex(i * 2654435761 % 4294967296), 8, '0') || '-bench-row-x',
       timestamp '2024-01-01 00:00:00' + i * interval '1 second',
       i % 2 = 0,
       i / 7.0
FROM generate_series(1, :rows) AS g(i);
ANALYZE bench_rows;
