-- Table qtmchebychev: one row per Chebyshev interval of one target.
-- Runs unchanged on SQLite and PostgreSQL, and may be run again.
-- Times are whole seconds from 1980-01-01 00:00:00 UTC; the interval of a
-- row is [start_time, end_time], closed at both ends. xc_01 is the order-0
-- coefficient of axis x (counting half in the series), xc_26 order 25; the
-- coefficients above a row's degree are 0. Null values read back as 0.
CREATE TABLE IF NOT EXISTS qtmchebychev (
  target_id   VARCHAR(15) NOT NULL,
  start_time  INTEGER NOT NULL,
  end_time    INTEGER NOT NULL,
  create_date INTEGER,
  degree      INTEGER NOT NULL,
  xc_01 DOUBLE PRECISION,
  xc_02 DOUBLE PRECISION,
  xc_03 DOUBLE PRECISION,
  xc_04 DOUBLE PRECISION,
  xc_05 DOUBLE PRECISION,
  xc_06 DOUBLE PRECISION,
  xc_07 DOUBLE PRECISION,
  xc_08 DOUBLE PRECISION,
  xc_09 DOUBLE PRECISION,
  xc_10 DOUBLE PRECISION,
  xc_11 DOUBLE PRECISION,
  xc_12 DOUBLE PRECISION,
  xc_13 DOUBLE PRECISION,
  xc_14 DOUBLE PRECISION,
  xc_15 DOUBLE PRECISION,
  xc_16 DOUBLE PRECISION,
  xc_17 DOUBLE PRECISION,
  xc_18 DOUBLE PRECISION,
  xc_19 DOUBLE PRECISION,
  xc_20 DOUBLE PRECISION,
  xc_21 DOUBLE PRECISION,
  xc_22 DOUBLE PRECISION,
  xc_23 DOUBLE PRECISION,
  xc_24 DOUBLE PRECISION,
  xc_25 DOUBLE PRECISION,
  xc_26 DOUBLE PRECISION,
  yc_01 DOUBLE PRECISION,
  yc_02 DOUBLE PRECISION,
  yc_03 DOUBLE PRECISION,
  yc_04 DOUBLE PRECISION,
  yc_05 DOUBLE PRECISION,
  yc_06 DOUBLE PRECISION,
  yc_07 DOUBLE PRECISION,
  yc_08 DOUBLE PRECISION,
  yc_09 DOUBLE PRECISION,
  yc_10 DOUBLE PRECISION,
  yc_11 DOUBLE PRECISION,
  yc_12 DOUBLE PRECISION,
  yc_13 DOUBLE PRECISION,
  yc_14 DOUBLE PRECISION,
  yc_15 DOUBLE PRECISION,
  yc_16 DOUBLE PRECISION,
  yc_17 DOUBLE PRECISION,
  yc_18 DOUBLE PRECISION,
  yc_19 DOUBLE PRECISION,
  yc_20 DOUBLE PRECISION,
  yc_21 DOUBLE PRECISION,
  yc_22 DOUBLE PRECISION,
  yc_23 DOUBLE PRECISION,
  yc_24 DOUBLE PRECISION,
  yc_25 DOUBLE PRECISION,
  yc_26 DOUBLE PRECISION,
  zc_01 DOUBLE PRECISION,
  zc_02 DOUBLE PRECISION,
  zc_03 DOUBLE PRECISION,
  zc_04 DOUBLE PRECISION,
  zc_05 DOUBLE PRECISION,
  zc_06 DOUBLE PRECISION,
  zc_07 DOUBLE PRECISION,
  zc_08 DOUBLE PRECISION,
  zc_09 DOUBLE PRECISION,
  zc_10 DOUBLE PRECISION,
  zc_11 DOUBLE PRECISION,
  zc_12 DOUBLE PRECISION,
  zc_13 DOUBLE PRECISION,
  zc_14 DOUBLE PRECISION,
  zc_15 DOUBLE PRECISION,
  zc_16 DOUBLE PRECISION,
  zc_17 DOUBLE PRECISION,
  zc_18 DOUBLE PRECISION,
  zc_19 DOUBLE PRECISION,
  zc_20 DOUBLE PRECISION,
  zc_21 DOUBLE PRECISION,
  zc_22 DOUBLE PRECISION,
  zc_23 DOUBLE PRECISION,
  zc_24 DOUBLE PRECISION,
  zc_25 DOUBLE PRECISION,
  zc_26 DOUBLE PRECISION
);

-- The point query takes, among the rows covering a second, the one with the
-- greatest start_time, then end_time, then create_date: this index holds the
-- rows of a target in that order. The window query uses it too.
CREATE INDEX IF NOT EXISTS qtmchebychev_pick
  ON qtmchebychev (target_id, start_time, end_time, create_date);

-- The longest row of a target bounds how far before a requested second a
-- covering row can start, so the point query looks back only that far
-- instead of over every earlier row. Computed in 64 bits: a span may exceed
-- the 32-bit range.
CREATE INDEX IF NOT EXISTS qtmchebychev_length
  ON qtmchebychev (target_id, (CAST(end_time AS BIGINT) - start_time));

-- The coverage query's largest end_time.
CREATE INDEX IF NOT EXISTS qtmchebychev_end
  ON qtmchebychev (target_id, end_time);

-- Superseded by qtmchebychev_pick.
DROP INDEX IF EXISTS qtmchebychev_span;
