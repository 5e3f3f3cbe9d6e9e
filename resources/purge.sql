-- Drops every table of the creation script but "systemconfig", which keeps
-- the global status across the purge. Referencing tables come first.
BEGIN;
DROP TABLE IF EXISTS "session";
DROP VIEW IF EXISTS "fieldS";
DROP VIEW IF EXISTS "maskS";
DROP VIEW IF EXISTS "columnS";
DROP TABLE IF EXISTS "field" CASCADE;
DROP TABLE IF EXISTS "mask" CASCADE;
DROP TABLE IF EXISTS "column" CASCADE;
DROP TABLE IF EXISTS "table" CASCADE;
DROP TABLE IF EXISTS "datamodel";
DROP TABLE IF EXISTS "system_file";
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
