-- Drops every table of the creation script but "systemconfig", which keeps
-- the global status across the purge. Referencing tables come first.
BEGIN;
DROP TABLE IF EXISTS "session";
DROP TABLE IF EXISTS "system_file";
DROP TABLE IF EXISTS "right_tagfilter";
DROP TABLE IF EXISTS "right";
DROP TABLE IF EXISTS "right_preset";
DROP TABLE IF EXISTS "user_action_code";
DROP TABLE IF EXISTS "user_collection_pin_code";
DROP TABLE IF EXISTS "user_group";
DROP VIEW IF EXISTS "login";
DROP TABLE IF EXISTS "user";
DROP TABLE IF EXISTS "baseconfig";
DROP TABLE IF EXISTS "event";
DROP TABLE IF EXISTS "index_queue";
DROP TABLE IF EXISTS "location";
DROP TABLE IF EXISTS "sequence";
DROP TABLE IF EXISTS "tlsvault_data";
DROP TABLE IF EXISTS "tlsvault_locks";
DROP TABLE IF EXISTS "datatype";
COMMIT;
