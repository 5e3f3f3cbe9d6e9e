-- Records each step with the schema version stored while it runs.
CREATE TABLE "step_log" ("step" TEXT NOT NULL, "stored_version" TEXT, "bucket" TEXT);
INSERT INTO "step_log" ("step", "stored_version", "bucket") SELECT '70_71', "value", '--{{ .SystemConfig.BucketName }}--'
  FROM "systemconfig" WHERE "key" = 'DB_SCHEMA_VERSION';
