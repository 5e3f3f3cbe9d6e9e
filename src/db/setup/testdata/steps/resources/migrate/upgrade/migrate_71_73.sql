-- The longer step from 71 is taken before 71_72 and 72_73.
--{{ if eq .Driver "postgres" }}--
ALTER TABLE "step_log" ADD COLUMN "driver" TEXT DEFAULT 'postgres';
--{{ else }}--
ALTER TABLE "step_log" ADD COLUMN "driver" TEXT DEFAULT 'sqlite3';
--{{ end }}--
INSERT INTO "step_log" ("step", "stored_version") SELECT '71_73', "value"
  FROM "systemconfig" WHERE "key" = 'DB_SCHEMA_VERSION';
