-- The longer step from 72 is taken before 72_73 and 73_74.
--{{ if eq .Driver "postgres" }}--
ALTER TABLE "step_log" ADD COLUMN "driver" TEXT DEFAULT 'postgres';
--{{ else }}--
ALTER TABLE "step_log" ADD COLUMN "driver" TEXT DEFAULT 'sqlite3';
--{{ end }}--
INSERT INTO "step_log" ("step", "stored_version") SELECT '72_74', "value"
  FROM "systemconfig" WHERE "key" = 'DB_SCHEMA_VERSION';
