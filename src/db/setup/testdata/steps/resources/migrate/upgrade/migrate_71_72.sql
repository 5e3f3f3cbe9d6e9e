INSERT INTO "step_log" ("step", "stored_version", "bucket") SELECT '71_72', "value", NULL
  FROM "systemconfig" WHERE "key" = 'DB_SCHEMA_VERSION';
