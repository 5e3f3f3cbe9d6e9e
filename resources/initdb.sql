-- vyro schema for --{{ .Driver }}--
--{{ $serial := "SERIAL PRIMARY KEY" }}--
--{{ $defaultNow := "DEFAULT (NOW() AT TIME ZONE 'utc')" }}--
--{{ if eq .Driver "sqlite3" }}--
--{{ $serial = "INTEGER PRIMARY KEY AUTOINCREMENT" }}--
--{{ $defaultNow = "DEFAULT CURRENT_TIMESTAMP" }}--
--{{ end }}--

-- Survives the purge on PostgreSQL, together with its rows.
CREATE TABLE IF NOT EXISTS "systemconfig" (
  "id" --{{ $serial }}--,
  "created_at" TIMESTAMP NOT NULL,
  "updated_at" TIMESTAMP NOT NULL,
  "key" TEXT NOT NULL UNIQUE,
  "value" TEXT NOT NULL
);

CREATE TABLE "sequence" (
  "id" --{{ $serial }}--,
  "key" TEXT NOT NULL UNIQUE,
  "value" TEXT NOT NULL
);

CREATE TABLE "location" (
  "id" --{{ $serial }}--,
  "created_at" TIMESTAMP NOT NULL,
  "name" TEXT NOT NULL UNIQUE,
  "kind" TEXT NOT NULL,
  "prefix" TEXT NOT NULL,
  "config" TEXT NOT NULL,
  "allow_purge" BOOLEAN NOT NULL,
  "allow_redirect" BOOLEAN NOT NULL
);

CREATE TABLE "event" (
  "id" --{{ $serial }}--,
  "type" TEXT NOT NULL CHECK (LENGTH("type") > 0),
  "schema" TEXT,
  "basetype" TEXT,
  "objecttype" TEXT,
  "timestamp" TIMESTAMP NOT NULL,
  "pollable" BOOLEAN NOT NULL,
  "object_db_id" INTEGER,
  "global_object_id" TEXT,
  "object_id" INTEGER,
  "object_version" INTEGER,
  "user_id" INTEGER,
  "group_ids" TEXT,
  "remote_addr" TEXT,
  "info" TEXT
);
CREATE INDEX "event_i1" ON "event" ("type");
CREATE INDEX "event_i2" ON "event" ("basetype", "object_id");

CREATE TABLE "index_queue" (
  "id" --{{ $serial }}--,
  "created_at" TIMESTAMP NOT NULL --{{ $defaultNow }}--,
  "action" TEXT NOT NULL DEFAULT 'index',
  "type" TEXT NOT NULL,
  "object_id" INTEGER NOT NULL,
  "priority" INTEGER NOT NULL DEFAULT 0,
  "status" INTEGER NOT NULL DEFAULT 0,
  "last_status_at" TIMESTAMP NOT NULL --{{ $defaultNow }}--,
  "attempt" INTEGER NOT NULL DEFAULT 0,
  -- The process that holds the claim of a row in status 1: a key, the boot
  -- id, the process id and its start time ("" for rows not claimed by
  -- such a process), so that a starting process can tell the claims of
  -- processes that no longer exist.
  "claimed_by" TEXT NOT NULL DEFAULT '',
  CONSTRAINT "index_queue_c1" CHECK ("action" <> '' AND "type" <> '')
);
CREATE INDEX "index_queue_i1" ON "index_queue" ("type", "object_id", "id");
-- The claims read "i3" in order: the rows of words apart from the other
-- rows (each kind has claims of its own), then by priority and id. An index
-- on "status" alone would only be one more to maintain on every claim and
-- deletion.
CREATE INDEX "index_queue_i3" ON "index_queue" ("status", ("type" = 'term'), "priority" DESC, "id");

CREATE TABLE "tlsvault_data" (
  "key" TEXT PRIMARY KEY,
  "value" TEXT,
  "modified" TIMESTAMP NOT NULL --{{ $defaultNow }}--
);

CREATE TABLE "tlsvault_locks" (
  "key" TEXT PRIMARY KEY,
  "expires" TIMESTAMP NOT NULL --{{ $defaultNow }}--
);

-- The administrator-edited configuration, one row per group; ids come from
-- the sequence "baseconfig.id".
CREATE TABLE "baseconfig" (
  "id" INTEGER NOT NULL PRIMARY KEY,
  "scope" TEXT NOT NULL,
  "name" TEXT NOT NULL,
  "value" TEXT NOT NULL
);
CREATE UNIQUE INDEX "baseconfig_u1" ON "baseconfig" ("scope", "name");

-- Files used outside object values, each with exactly one owner. The
-- references to the file, pool, user and object type rows join when those
-- tables are created.
CREATE TABLE "system_file" (
--{{ if eq .Driver "sqlite3" }}--
  "file_id" INTEGER NOT NULL REFERENCES "file" ("id") ON DELETE RESTRICT ON UPDATE CASCADE,
--{{ else }}--
  "file_id" INTEGER NOT NULL,
--{{ end }}--
  "baseconfig_id" INTEGER REFERENCES "baseconfig" ("id") ON DELETE CASCADE ON UPDATE CASCADE,
  "pool_id" INTEGER,
  "user_id" INTEGER,
  "objecttype_id" INTEGER,
  CONSTRAINT "system_file_c1" CHECK (
    (CASE WHEN "baseconfig_id" IS NULL THEN 0 ELSE 1 END) +
    (CASE WHEN "pool_id" IS NULL THEN 0 ELSE 1 END) +
    (CASE WHEN "user_id" IS NULL THEN 0 ELSE 1 END) +
    (CASE WHEN "objecttype_id" IS NULL THEN 0 ELSE 1 END) = 1)
);
CREATE INDEX "system_file_i1" ON "system_file" ("file_id");

-- Groups of users; ids come from the sequence "group.id". Every group has
-- exactly one owner, a user or a group. The owner user's reference is
-- declared on SQLite only, which checks it at write time; PostgreSQL would
-- need the "user" table first, and "user" refers back here.
CREATE TABLE "group" (
  "id" INTEGER NOT NULL PRIMARY KEY,
  "version" INTEGER NOT NULL,
  "displayname" TEXT,
  "reference" TEXT UNIQUE,
  "comment" TEXT,
  "name" TEXT,
  "type" TEXT,
  "system_rights" TEXT,
  "pseudonymization" TEXT,
  "ip_subnet_filter" TEXT,
  "created_at" TIMESTAMP NOT NULL,
  "updated_at" TIMESTAMP,
  "deleted_at" TIMESTAMP,
--{{ if eq .Driver "sqlite3" }}--
  "owner_user_id" INTEGER REFERENCES "user" ("id") ON DELETE RESTRICT ON UPDATE CASCADE,
--{{ else }}--
  "owner_user_id" INTEGER,
--{{ end }}--
  "owner_group_id" INTEGER REFERENCES "group" ("id") ON DELETE RESTRICT ON UPDATE CASCADE DEFERRABLE INITIALLY IMMEDIATE,
  CONSTRAINT "group_c1" CHECK (("owner_user_id" IS NULL) <> ("owner_group_id" IS NULL))
);

-- The outside group names of LDAP and SSO logins that lead to a group.
CREATE TABLE "group_auth_mapping" (
  "group_id" INTEGER NOT NULL REFERENCES "group" ("id") ON DELETE CASCADE ON UPDATE CASCADE,
  "type" TEXT NOT NULL,
  "method" TEXT NOT NULL,
  "value" TEXT NOT NULL
);
CREATE INDEX "group_auth_mapping_i1" ON "group_auth_mapping" ("group_id");

-- Accounts. The references to the group and file rows join when those
-- tables are created.
CREATE TABLE "user" (
  "id" --{{ $serial }}--,
  "created_at" TIMESTAMP NOT NULL,
  "updated_at" TIMESTAMP NOT NULL,
  "archived_at" TIMESTAMP,
  "last_seen_at" TIMESTAMP,
  "version" INTEGER NOT NULL,
  "type" TEXT NOT NULL,
  "frontend_language" TEXT,
  "database_languages" TEXT,
  "search_languages" TEXT,
  "uuid" TEXT NOT NULL UNIQUE,
  "displayname" TEXT,
  "remarks" TEXT,
  "address_supplement" TEXT,
  "company" TEXT,
  "country" TEXT,
  "department" TEXT,
  "first_name" TEXT,
  "house_number" TEXT,
  "last_name" TEXT,
  "login" TEXT UNIQUE,
  "phone" TEXT,
  "postal_code" TEXT,
  "reference" TEXT UNIQUE,
  "state" TEXT,
  "street" TEXT,
  "town" TEXT,
  "login_disabled" BOOLEAN NOT NULL DEFAULT FALSE,
  "login_valid_from" TIMESTAMP,
  "login_valid_to" TIMESTAMP,
  "require_password_change" BOOLEAN NOT NULL DEFAULT FALSE,
  "owner_user_id" INTEGER REFERENCES "user" ("id") ON DELETE RESTRICT ON UPDATE CASCADE DEFERRABLE INITIALLY IMMEDIATE,
  "owner_group_id" INTEGER REFERENCES "group" ("id") ON DELETE RESTRICT ON UPDATE CASCADE,
  "email" TEXT UNIQUE,
  "email_confirmed_at" TIMESTAMP,
  "confirm_email" BOOLEAN NOT NULL DEFAULT FALSE,
  "confirm_email_sent_at" TIMESTAMP,
  "welcome_email" BOOLEAN NOT NULL DEFAULT FALSE,
  "welcome_email_sent_at" TIMESTAMP,
  "password" TEXT,
  "frontend_prefs" TEXT,
  "custom_data" TEXT,
  "system_rights" TEXT,
  "notification_schedule" TEXT,
--{{ if eq .Driver "sqlite3" }}--
  "picture_file_id" INTEGER REFERENCES "file" ("id") ON DELETE RESTRICT ON UPDATE CASCADE,
--{{ else }}--
  "picture_file_id" INTEGER,
--{{ end }}--
  CONSTRAINT "user_c1" CHECK (("owner_user_id" IS NULL) <> ("owner_group_id" IS NULL)),
  CONSTRAINT "user_c2" CHECK (COALESCE("login", '') <> '' OR COALESCE("email", '') <> ''),
  CONSTRAINT "user_c3" CHECK ("type" NOT IN ('ldap', 'sso') OR COALESCE("reference", '') <> '')
);
CREATE INDEX "user_i1" ON "user" ("picture_file_id");

-- What the login methods read of a user.
CREATE VIEW "login" AS
  SELECT "id", "type", "login", "email", "confirm_email", "password", "frontend_language",
    "login_disabled", "login_valid_from", "login_valid_to", "uuid", "require_password_change"
  FROM "user";

-- Memberships, once per group and membership type.
CREATE TABLE "user_group" (
  "created_at" TIMESTAMP NOT NULL,
  "user_id" INTEGER NOT NULL REFERENCES "user" ("id") ON DELETE CASCADE,
  "group_id" INTEGER NOT NULL REFERENCES "group" ("id") ON DELETE CASCADE,
  "type" TEXT NOT NULL
);
CREATE UNIQUE INDEX "user_group_u1" ON "user_group" ("user_id", "group_id", "type");
CREATE INDEX "user_group_i1" ON "user_group" ("group_id");

-- The pin codes of collections a user may open; a collection's pin codes go
-- with it (on PostgreSQL the reference joins when "collection" is created).
CREATE TABLE "user_collection_pin_code" (
  "user_id" INTEGER NOT NULL REFERENCES "user" ("id") ON DELETE CASCADE ON UPDATE CASCADE,
--{{ if eq .Driver "sqlite3" }}--
  "collection_id" INTEGER NOT NULL REFERENCES "collection" ("id") ON DELETE CASCADE ON UPDATE CASCADE,
--{{ else }}--
  "collection_id" INTEGER NOT NULL,
--{{ end }}--
  "pin_code" TEXT NOT NULL
);
CREATE UNIQUE INDEX "user_collection_pin_code_u1"
  ON "user_collection_pin_code" ("user_id", "collection_id");

-- One-time action codes; "secret" holds the SHA-256 of the secret.
CREATE TABLE "user_action_code" (
  "id" --{{ $serial }}--,
  "user_id" INTEGER NOT NULL REFERENCES "user" ("id") ON DELETE CASCADE ON UPDATE CASCADE,
  "created_at" TIMESTAMP NOT NULL,
  "expires_at" TIMESTAMP NOT NULL,
  "used_at" TIMESTAMP,
  "action" TEXT NOT NULL,
  "code" TEXT NOT NULL,
  "secret" TEXT NOT NULL,
  "subject" TEXT NOT NULL
);
CREATE UNIQUE INDEX "user_action_code_u1" ON "user_action_code" ("code", "secret");

-- Notifications queued for users (account mails among them), one row per
-- recipient with its delivery time; ids come from "notification.id".
CREATE TABLE "notification" (
  "id" INTEGER NOT NULL PRIMARY KEY,
  "created_at" TIMESTAMP NOT NULL,
  "type" TEXT NOT NULL,
  "notifier" TEXT NOT NULL
);
CREATE TABLE "notification_user" (
  "id" --{{ $serial }}--,
  "notification_id" INTEGER NOT NULL REFERENCES "notification" ("id") ON DELETE CASCADE ON UPDATE CASCADE,
  "user_id" INTEGER NOT NULL REFERENCES "user" ("id") ON DELETE CASCADE ON UPDATE CASCADE,
  "run_at" TIMESTAMP NOT NULL,
  "started_at" TIMESTAMP,
  "failed_at" TIMESTAMP
);
CREATE UNIQUE INDEX "notification_user_u1" ON "notification_user" ("notification_id", "user_id");

-- Tag groups and their tags; ids come from the sequences "taggroup.id" and
-- "tag.id". A group that still has tags cannot be deleted.
CREATE TABLE "taggroup" (
  "id" INTEGER NOT NULL PRIMARY KEY,
  "created_at" TIMESTAMP NOT NULL,
  "updated_at" TIMESTAMP,
  "displayname" TEXT NOT NULL,
  "reference" TEXT UNIQUE,
  "shortname" TEXT UNIQUE,
  "type" TEXT NOT NULL
);

CREATE TABLE "tag" (
  "id" INTEGER NOT NULL PRIMARY KEY,
  "created_at" TIMESTAMP NOT NULL,
  "updated_at" TIMESTAMP,
  "taggroup_id" INTEGER NOT NULL REFERENCES "taggroup" ("id") ON DELETE RESTRICT ON UPDATE CASCADE,
  "displayname" TEXT NOT NULL,
  "description" TEXT NOT NULL,
  "type" TEXT NOT NULL,
  "sticky" BOOLEAN,
  "enabled" BOOLEAN,
  "displaytype" TEXT NOT NULL,
  "frontend_prefs" TEXT NOT NULL,
  "is_default" BOOLEAN,
  "reference" TEXT UNIQUE,
  "shortname" TEXT UNIQUE
);
CREATE INDEX "tag_i1" ON "tag" ("taggroup_id");

-- Right presets: bundles of right items for one right context; ids come
-- from the sequence "preset.id".
CREATE TABLE "right_preset" (
  "id" INTEGER NOT NULL PRIMARY KEY,
  "version" INTEGER NOT NULL,
  "position" INTEGER NOT NULL,
  "created_at" TIMESTAMP NOT NULL,
  "updated_at" TIMESTAMP,
  "context" TEXT NOT NULL,
  "displayname" TEXT NOT NULL,
  "description" TEXT,
  "rights" TEXT NOT NULL
);

-- ACL rows: one principal, one target, and either a preset or items of the
-- row's own; ids come from the sequence "right.id". The references to the
-- object type, pool, group, object and collection rows join when those
-- tables are created.
CREATE TABLE "right" (
  "id" INTEGER NOT NULL PRIMARY KEY,
  "created_at" TIMESTAMP NOT NULL,
  "updated_at" TIMESTAMP,
  "position" INTEGER NOT NULL,
  "objecttype_id" INTEGER,
  "pool_id" INTEGER,
  "tag_id" INTEGER REFERENCES "tag" ("id") ON DELETE CASCADE,
  "user_id" INTEGER REFERENCES "user" ("id") ON DELETE CASCADE,
  "group_id" INTEGER,
  "object_id" INTEGER,
--{{ if eq .Driver "sqlite3" }}--
  "collection_id" INTEGER REFERENCES "collection" ("id") ON DELETE CASCADE,
--{{ else }}--
  "collection_id" INTEGER,
--{{ end }}--
  "sticky" BOOLEAN NOT NULL,
  "active" BOOLEAN NOT NULL,
  "preset_id" INTEGER REFERENCES "right_preset" ("id") ON DELETE CASCADE,
  "rights" TEXT,
  "who_user_id" INTEGER REFERENCES "user" ("id") ON DELETE CASCADE,
  "who_group_id" INTEGER,
  CONSTRAINT "right_c1" CHECK (("who_user_id" IS NULL) <> ("who_group_id" IS NULL)),
  CONSTRAINT "right_c2" CHECK (
    (CASE WHEN "objecttype_id" IS NULL THEN 0 ELSE 1 END) +
    (CASE WHEN "pool_id" IS NULL THEN 0 ELSE 1 END) +
    (CASE WHEN "tag_id" IS NULL THEN 0 ELSE 1 END) +
    (CASE WHEN "user_id" IS NULL THEN 0 ELSE 1 END) +
    (CASE WHEN "group_id" IS NULL THEN 0 ELSE 1 END) +
    (CASE WHEN "object_id" IS NULL THEN 0 ELSE 1 END) +
    (CASE WHEN "collection_id" IS NULL THEN 0 ELSE 1 END) = 1),
  CONSTRAINT "right_c3" CHECK (("preset_id" IS NULL) <> ("rights" IS NULL))
);
CREATE INDEX "right_idx_1" ON "right" ("objecttype_id") WHERE "objecttype_id" IS NOT NULL;
CREATE INDEX "right_idx_2" ON "right" ("pool_id") WHERE "pool_id" IS NOT NULL;
CREATE INDEX "right_idx_3" ON "right" ("tag_id") WHERE "tag_id" IS NOT NULL;
CREATE INDEX "right_idx_4" ON "right" ("object_id") WHERE "object_id" IS NOT NULL;
CREATE INDEX "right_idx_5" ON "right" ("user_id") WHERE "user_id" IS NOT NULL;
CREATE INDEX "right_idx_6" ON "right" ("group_id") WHERE "group_id" IS NOT NULL;
CREATE INDEX "right_idx_7" ON "right" ("collection_id") WHERE "collection_id" IS NOT NULL;

-- The tag conditions of an ACL row or a preset; a tag that a condition
-- names cannot be deleted.
CREATE TABLE "right_tagfilter" (
  "preset_id" INTEGER REFERENCES "right_preset" ("id") ON DELETE CASCADE,
  "right_id" INTEGER REFERENCES "right" ("id") ON DELETE CASCADE,
  "tag_id" INTEGER NOT NULL REFERENCES "tag" ("id") ON DELETE RESTRICT,
  "type_any" BOOLEAN NOT NULL,
  "type_all" BOOLEAN NOT NULL,
  "type_not" BOOLEAN NOT NULL,
  CONSTRAINT "right_tag_c1" CHECK (
    (CASE WHEN "type_any" THEN 1 ELSE 0 END) +
    (CASE WHEN "type_all" THEN 1 ELSE 0 END) +
    (CASE WHEN "type_not" THEN 1 ELSE 0 END) = 1),
  CONSTRAINT "right_tag_c2" CHECK (("preset_id" IS NULL) <> ("right_id" IS NULL))
);
CREATE INDEX "right_tagfilter_i1" ON "right_tagfilter" ("right_id");
CREATE INDEX "right_tagfilter_i2" ON "right_tagfilter" ("preset_id");

-- The tag settings of pools, one row per pool and tag (those of object
-- types follow the object types). The reference to the pool rows is
-- declared here on SQLite, which checks it at write time, and joins on
-- PostgreSQL when "pool" is created.
CREATE TABLE "pool_tag" (
--{{ if eq .Driver "sqlite3" }}--
  "pool_id" INTEGER NOT NULL REFERENCES "pool" ("id") ON DELETE CASCADE,
--{{ else }}--
  "pool_id" INTEGER NOT NULL,
--{{ end }}--
  "tag_id" INTEGER NOT NULL REFERENCES "tag" ("id") ON DELETE CASCADE,
  "enabled" BOOLEAN NOT NULL,
  "is_default" BOOLEAN NOT NULL,
  "sticky" BOOLEAN NOT NULL
);
CREATE UNIQUE INDEX "pool_tag_u1" ON "pool_tag" ("pool_id", "tag_id");
CREATE INDEX "pool_tag_i1" ON "pool_tag" ("tag_id");

-- The value types that a value row may carry.
CREATE TABLE "datatype" (
  "id" INTEGER PRIMARY KEY,
  "name" TEXT NOT NULL UNIQUE
);
INSERT INTO "datatype" ("name", "id") VALUES
  ('TYPE_TEXT', 1),
  ('TYPE_LINKED', 3),
  ('TYPE_FILE', 6),
  ('TYPE_ID_PARENT', 7),
  ('TYPE_STRING', 8),
  ('TYPE_TEXT_LOCA', 9),
  ('TYPE_CUSTOM', 10),
  ('TYPE_DATERANGE', 11),
  ('TYPE_DATE', 12),
  ('TYPE_DATETIME', 13),
  ('TYPE_BOOLEAN', 14),
  ('TYPE_NUMBER', 15),
  ('TYPE_INTEGER_2', 16),
  ('TYPE_RECORD', 17);

-- The data model, one row per version; HEAD is the highest "version",
-- CURRENT the highest committed one.
CREATE TABLE "datamodel" (
  "id" --{{ $serial }}--,
  "version" INTEGER NOT NULL,
  "based_on_version" INTEGER NOT NULL,
  "max_mask_id" INTEGER NOT NULL,
  "max_table_id" INTEGER NOT NULL,
  "max_column_id" INTEGER NOT NULL,
  "created_at" TIMESTAMP NOT NULL,
  "updated_at" TIMESTAMP,
  "committed_at" TIMESTAMP
);
CREATE UNIQUE INDEX "datamodel_u1" ON "datamodel" ("id", "version");

-- Tables and nested tables of a version; ids come from the sequence
-- "table.id". A nested table names its owning column, checked at commit:
-- the two rows refer to each other.
CREATE TABLE "table" (
  "id" INTEGER NOT NULL PRIMARY KEY,
  "datamodel_id" INTEGER NOT NULL REFERENCES "datamodel" ("id") ON DELETE CASCADE ON UPDATE CASCADE,
--{{ if eq .Driver "sqlite3" }}--
  "column_id" INTEGER REFERENCES "column" ("id") ON DELETE RESTRICT ON UPDATE CASCADE
    DEFERRABLE INITIALLY DEFERRED,
--{{ else }}--
  "column_id" INTEGER,
--{{ end }}--
  "api_id" INTEGER NOT NULL,
  "position" INTEGER NOT NULL,
  "name" TEXT NOT NULL,
  "name_localized" TEXT,
  "comment" TEXT,
  "pool" BOOLEAN NOT NULL,
  "acl" BOOLEAN NOT NULL,
  "tags" BOOLEAN NOT NULL,
  "hierarchical" BOOLEAN NOT NULL,
  "polyhierarchical" BOOLEAN NOT NULL,
  "main_search" BOOLEAN NOT NULL,
  "unique_keys" TEXT NOT NULL,
  CONSTRAINT "table_c1" CHECK (NOT ("hierarchical" AND "polyhierarchical"))
);
CREATE UNIQUE INDEX "table_u1" ON "table" ("datamodel_id", "api_id");
CREATE UNIQUE INDEX "table_u2" ON "table" ("datamodel_id", "name");
CREATE UNIQUE INDEX "table_u3" ON "table" ("datamodel_id", "column_id", "position");
CREATE INDEX "table_i1" ON "table" ("column_id");

-- Columns of a table; ids come from the sequence "col.id".
CREATE TABLE "column" (
  "id" INTEGER NOT NULL PRIMARY KEY,
  "datamodel_id" INTEGER NOT NULL REFERENCES "datamodel" ("id") ON DELETE CASCADE ON UPDATE CASCADE,
  "table_id" INTEGER NOT NULL REFERENCES "table" ("id") ON DELETE CASCADE ON UPDATE CASCADE,
  "api_id" INTEGER NOT NULL,
  "type" TEXT NOT NULL,
  "name" TEXT NOT NULL,
  "name_localized" TEXT,
  "check" TEXT NOT NULL,
  "check_regexp" TEXT,
  "check_regexp_flags" TEXT,
  "check_range_lower" TEXT,
  "check_range_upper" TEXT,
  "check_range_lower_open" TEXT,
  "check_range_upper_open" TEXT,
  "check_range_not_empty" BOOLEAN DEFAULT FALSE,
  "check_length_min" INTEGER,
  "check_length_max" INTEGER,
  "not_null" BOOLEAN NOT NULL,
  "bidirectional" BOOLEAN NOT NULL,
  "bidirectional_reverse" BOOLEAN NOT NULL,
  "custom_settings" TEXT,
  "other_table_id" INTEGER REFERENCES "table" ("id") ON DELETE CASCADE ON UPDATE CASCADE,
  "other_column_id" INTEGER REFERENCES "column" ("id") ON DELETE CASCADE ON UPDATE CASCADE DEFERRABLE INITIALLY IMMEDIATE,
  "reverse_edit" BOOLEAN,
  "position" INTEGER NOT NULL,
  CONSTRAINT "column_c1" CHECK ("type" <> ''),
  CONSTRAINT "column_c2" CHECK ("api_id" > 0),
  CONSTRAINT "column_c3" CHECK ("type" <> 'reverse' OR
    (COALESCE("other_table_id", 0) > 0 AND COALESCE("other_column_id", 0) > 0)),
  CONSTRAINT "column_c4" CHECK ("type" NOT IN ('nested', 'link') OR COALESCE("other_table_id", 0) > 0)
);
CREATE UNIQUE INDEX "column_u1" ON "column" ("table_id", "name") WHERE "name" <> '';
CREATE UNIQUE INDEX "column_u3" ON "column" ("datamodel_id", "api_id");
-- The referencing columns, so that checks and cascades of the keys above
-- look rows up instead of scanning every version.
CREATE INDEX "column_i1" ON "column" ("other_table_id");
CREATE INDEX "column_i2" ON "column" ("other_column_id");
CREATE INDEX "column_i3" ON "column" ("table_id");
--{{ if eq .Driver "postgres" }}--
ALTER TABLE "table" ADD CONSTRAINT "table_column_id_fkey" FOREIGN KEY ("column_id")
  REFERENCES "column" ("id") ON DELETE RESTRICT ON UPDATE CASCADE DEFERRABLE INITIALLY DEFERRED;
--{{ end }}--

-- Masks of a table; ids come from the sequence "mask.id". A sub-mask names
-- its owning field, checked at commit: the two rows refer to each other.
CREATE TABLE "mask" (
  "id" INTEGER NOT NULL PRIMARY KEY,
  "position" INTEGER NOT NULL,
  "datamodel_id" INTEGER NOT NULL REFERENCES "datamodel" ("id") ON DELETE CASCADE ON UPDATE CASCADE,
  "table_id" INTEGER NOT NULL REFERENCES "table" ("id") ON DELETE CASCADE ON UPDATE CASCADE,
--{{ if eq .Driver "sqlite3" }}--
  "field_id" INTEGER REFERENCES "field" ("id") ON DELETE CASCADE ON UPDATE CASCADE
    DEFERRABLE INITIALLY DEFERRED,
--{{ else }}--
  "field_id" INTEGER,
--{{ end }}--
  "api_id" INTEGER,
  "name" TEXT NOT NULL,
  "name_localized" TEXT,
  "comment" TEXT NOT NULL,
  "preferred" BOOLEAN NOT NULL,
  "hide_in_detail" BOOLEAN NOT NULL,
  "hide_in_editor" BOOLEAN NOT NULL,
  "hide_in_print_dialog" BOOLEAN NOT NULL,
  "standard_numbering" TEXT NOT NULL,
  "require_comment" TEXT NOT NULL,
  "parent_inline" TEXT NOT NULL,
  "parent_mask_same" BOOLEAN NOT NULL,
  "parent_mask_preferred" BOOLEAN NOT NULL,
  "parent_mask_id" INTEGER,
  "parent_output_mode" TEXT NOT NULL,
  "parent_edit_mode" TEXT NOT NULL,
  "object_id_output_mode" TEXT NOT NULL,
  "object_id_edit_mode" TEXT NOT NULL,
  "acl_output_mode" TEXT NOT NULL,
  "acl_edit_mode" TEXT NOT NULL,
  "tags_output_mode" TEXT NOT NULL,
  "tags_edit_mode" TEXT NOT NULL,
  "owner_output_mode" TEXT NOT NULL,
  "owner_edit_mode" TEXT NOT NULL,
  "collections_output_mode" TEXT NOT NULL,
  "collections_edit_mode" TEXT NOT NULL,
  "pool_output_mode" TEXT NOT NULL,
  "pool_edit_mode" TEXT NOT NULL,
  "publish_output_mode" TEXT NOT NULL
);
CREATE UNIQUE INDEX "mask_u1" ON "mask" ("table_id", "field_id");
CREATE INDEX "mask_i1" ON "mask" ("datamodel_id");
CREATE INDEX "mask_i2" ON "mask" ("field_id");

-- Fields of a mask; ids come from the sequence "field.id".
CREATE TABLE "field" (
  "id" INTEGER NOT NULL PRIMARY KEY,
  "datamodel_id" INTEGER NOT NULL REFERENCES "datamodel" ("id") ON DELETE CASCADE ON UPDATE CASCADE,
  "mask_id" INTEGER NOT NULL REFERENCES "mask" ("id") ON DELETE CASCADE ON UPDATE CASCADE,
  "splitter" BOOLEAN NOT NULL,
  "column_id" INTEGER REFERENCES "column" ("id") ON DELETE CASCADE ON UPDATE CASCADE,
  "position" INTEGER NOT NULL,
  "dive" BOOLEAN NOT NULL,
  "link_inline" TEXT NOT NULL,
  "link_mask_string" TEXT NOT NULL,
  "link_mask_id" INTEGER REFERENCES "mask" ("id") ON DELETE CASCADE ON UPDATE CASCADE,
  "edit_mode" TEXT NOT NULL,
  "edit_append_only" BOOLEAN NOT NULL,
  "output_detail" BOOLEAN NOT NULL,
  "output_text" BOOLEAN NOT NULL,
  "output_table" BOOLEAN NOT NULL,
  "search_expert" BOOLEAN NOT NULL,
  "search_fulltext" BOOLEAN NOT NULL,
  "search_facet" BOOLEAN NOT NULL,
  "search_nested" BOOLEAN NOT NULL,
  "standard_format" TEXT NOT NULL,
  "standard_order" INTEGER NOT NULL,
  "standard_design" TEXT,
  "standard_uxo_order" INTEGER NOT NULL,
  "custom_settings" TEXT,
  "nested_sort" TEXT,
  "nested_standard_first_only" BOOLEAN NOT NULL DEFAULT FALSE,
  "inheritance" TEXT,
  "splitter_options" TEXT,
  "splitter_idx" INTEGER NOT NULL,
  "splitter_type" TEXT NOT NULL,
  "splitter_name_localized" TEXT,
  "edit_user_hint_localized" TEXT,
  "output_user_hint_localized" TEXT,
  CONSTRAINT "field_c1" CHECK (("splitter" AND "column_id" IS NULL) OR
    (NOT "splitter" AND "column_id" IS NOT NULL))
);
CREATE INDEX "field_i1" ON "field" ("datamodel_id");
CREATE INDEX "field_i2" ON "field" ("mask_id");
CREATE INDEX "field_i3" ON "field" ("column_id");
CREATE INDEX "field_i4" ON "field" ("link_mask_id");
--{{ if eq .Driver "postgres" }}--
ALTER TABLE "mask" ADD CONSTRAINT "mask_field_id_fkey" FOREIGN KEY ("field_id")
  REFERENCES "field" ("id") ON DELETE CASCADE ON UPDATE CASCADE DEFERRABLE INITIALLY DEFERRED;
--{{ end }}--

-- Inspection views over the data model rows.
CREATE VIEW "columnS" AS
  SELECT c."datamodel_id", c."id", c."api_id", t."name" AS "table_name", c."name", c."type",
    c."position", c."other_table_id", c."other_column_id"
  FROM "column" c JOIN "table" t ON t."id" = c."table_id";
CREATE VIEW "maskS" AS
  SELECT m."datamodel_id", m."id", m."api_id", t."name" AS "table_name", m."name", m."position",
    m."field_id", m."preferred"
  FROM "mask" m JOIN "table" t ON t."id" = m."table_id";
CREATE VIEW "fieldS" AS
  SELECT f."datamodel_id", f."id", m."name" AS "mask_name", c."name" AS "column_name",
    f."position", f."splitter", f."link_mask_id"
  FROM "field" f JOIN "mask" m ON m."id" = f."mask_id" LEFT JOIN "column" c ON c."id" = f."column_id";

-- The object-type registry that the data model commit keeps in line with
-- the committed top-level tables: one row per object type (its API id)
-- with its settings, and every mask and column API id ever committed under
-- it. The commit inserts and deletes the rows; the object type save only
-- updates them. "name" is not used: an object type is named by its table.
-- The references to the mapping profiles are declared here on SQLite only,
-- which checks them at write time; PostgreSQL adds them once "mapping"
-- exists.
CREATE TABLE "objecttype" (
  "id" INTEGER NOT NULL PRIMARY KEY,
  "version" INTEGER NOT NULL,
  "created_at" TIMESTAMP NOT NULL,
  "updated_at" TIMESTAMP,
  "name" TEXT,
  "description" TEXT,
--{{ if eq .Driver "sqlite3" }}--
  "mapping_dc_export_id" INTEGER REFERENCES "mapping" ("id") ON DELETE RESTRICT ON UPDATE CASCADE,
  "mapping_image_export_id" INTEGER REFERENCES "mapping" ("id") ON DELETE RESTRICT ON UPDATE CASCADE,
  "mapping_image_import_id" INTEGER REFERENCES "mapping" ("id") ON DELETE RESTRICT ON UPDATE CASCADE,
--{{ else }}--
  "mapping_dc_export_id" INTEGER,
  "mapping_image_export_id" INTEGER,
  "mapping_image_import_id" INTEGER,
--{{ end }}--
  "show_in_collections" BOOLEAN NOT NULL DEFAULT FALSE,
  "show_in_facet_grouping" BOOLEAN NOT NULL DEFAULT FALSE,
  "show_in_main_menu_with_icon" TEXT NOT NULL DEFAULT '',
  "private_tags" BOOLEAN NOT NULL DEFAULT FALSE,
  "custom_data" TEXT,
  "private_transitions" BOOLEAN NOT NULL DEFAULT FALSE,
  "export_asset_filenames" TEXT
);
CREATE TABLE "current_mask" (
  "objecttype_id" INTEGER NOT NULL REFERENCES "objecttype" ("id") ON DELETE CASCADE,
  "mask_api_id" INTEGER NOT NULL UNIQUE,
  PRIMARY KEY ("objecttype_id", "mask_api_id")
);
CREATE TABLE "current_column" (
  "objecttype_id" INTEGER NOT NULL REFERENCES "objecttype" ("id") ON DELETE CASCADE,
  "column_api_id" INTEGER NOT NULL UNIQUE,
  PRIMARY KEY ("objecttype_id", "column_api_id")
);

-- The pool tree; ids come from the sequence "pool.id". Every pool but the
-- top-level pool has a parent, and a pool with children cannot be deleted
-- by itself; the parent's reference is checked at the end of each
-- statement (NO ACTION), so one statement deletes a whole subtree.
-- Exactly one owner, a user or a group. The watermark names a file row;
-- its reference joins when the file table is created.
CREATE TABLE "pool" (
  "id" INTEGER NOT NULL PRIMARY KEY,
  "id_parent" INTEGER REFERENCES "pool" ("id") ON DELETE NO ACTION DEFERRABLE INITIALLY IMMEDIATE,
  "version" INTEGER NOT NULL,
  "reference" TEXT UNIQUE,
  "shortname" TEXT UNIQUE,
  "created_at" TIMESTAMP NOT NULL,
  "updated_at" TIMESTAMP,
  "name" TEXT NOT NULL,
  "comment" TEXT NOT NULL,
  "custom_data" TEXT NOT NULL,
  "description" TEXT,
  "is_system_pool" BOOLEAN NOT NULL,
  "mapping_dc_export" TEXT,
  "mapping_image_export" TEXT,
  "mapping_image_import" TEXT,
  "mapping_dc_export_id" INTEGER,
  "mapping_image_export_id" INTEGER,
  "mapping_image_import_id" INTEGER,
  "owner_user_id" INTEGER REFERENCES "user" ("id") ON DELETE RESTRICT ON UPDATE CASCADE,
  "owner_group_id" INTEGER REFERENCES "group" ("id") ON DELETE RESTRICT ON UPDATE CASCADE,
  "contact_user_id" INTEGER REFERENCES "user" ("id") ON DELETE RESTRICT ON UPDATE CASCADE,
  "private_transitions" BOOLEAN NOT NULL,
  "private_tags" BOOLEAN NOT NULL,
  "private_acl" BOOLEAN NOT NULL,
--{{ if eq .Driver "sqlite3" }}--
  "watermark_image" INTEGER REFERENCES "file" ("id") ON DELETE RESTRICT ON UPDATE CASCADE,
--{{ else }}--
  "watermark_image" INTEGER,
--{{ end }}--
  "watermark_params" TEXT,
  CONSTRAINT "pool_c1" CHECK (("owner_user_id" IS NULL) <> ("owner_group_id" IS NULL))
);
CREATE INDEX "pool_i1" ON "pool" ("id_parent");
-- The janitor's walk of the referenced files.
CREATE INDEX "pool_i2" ON "pool" ("watermark_image");
--{{ if eq .Driver "postgres" }}--
ALTER TABLE "pool_tag" ADD CONSTRAINT "pool_tag_pool_id_fkey" FOREIGN KEY ("pool_id")
  REFERENCES "pool" ("id") ON DELETE CASCADE;
--{{ end }}--

-- The preferred masks of a pool per object type; an entry goes when its
-- mask leaves the committed data model.
CREATE TABLE "pool_standard_mask" (
  "pool_id" INTEGER NOT NULL REFERENCES "pool" ("id") ON DELETE CASCADE,
  "objecttype_id" INTEGER NOT NULL,
  "mask_api_id" INTEGER NOT NULL,
  "position" INTEGER NOT NULL,
  FOREIGN KEY ("objecttype_id", "mask_api_id") REFERENCES "current_mask" ("objecttype_id", "mask_api_id")
    ON DELETE CASCADE,
  UNIQUE ("pool_id", "objecttype_id", "mask_api_id"),
  UNIQUE ("pool_id", "objecttype_id", "position")
);

-- OAuth2 grants: one row per issued code, PKCE request, token and OpenID
-- Connect request, keyed by the token's signature (never the token) and
-- holding the whole request. A user's rows go with the user.
CREATE TABLE "oauth2_token" (
  "id" --{{ $serial }}--,
  "type" TEXT NOT NULL,
  "signature" TEXT NOT NULL,
  "request_id" TEXT NOT NULL,
  "requested_at" TIMESTAMP NOT NULL,
  "client_id" TEXT NOT NULL,
  "scope" TEXT NOT NULL,
  "granted_scope" TEXT NOT NULL,
  "form_data" TEXT NOT NULL,
  "session_data" TEXT NOT NULL,
  "subject" TEXT NOT NULL,
  "active" BOOLEAN NOT NULL,
  "requested_audience" TEXT NOT NULL,
  "granted_audience" TEXT NOT NULL,
  "challenge_id" TEXT NOT NULL,
  "user_id" INTEGER REFERENCES "user" ("id") ON DELETE CASCADE ON UPDATE CASCADE,
  CONSTRAINT "oauth_c1" CHECK ("type" IN ('access_token', 'refresh_token', 'authorize_code',
    'authorize_code_pkce', 'id_token')),
  UNIQUE ("type", "signature")
);
CREATE UNIQUE INDEX "oauth2_token_u1" ON "oauth2_token" ("type", "request_id");
CREATE INDEX "oauth2_token_i1" ON "oauth2_token" ("user_id");

-- Workflow transitions: global (no pool, no object type), per pool or per
-- object type; ids come from the sequence "transition.id". Their dependent
-- rows go with them. The references to the pool and object type rows join
-- when those tables are created.
CREATE TABLE "transition" (
  "id" INTEGER NOT NULL PRIMARY KEY,
  "position" INTEGER NOT NULL,
  "pool_id" INTEGER,
  "objecttype_id" INTEGER,
  "confirm" TEXT,
  "op_update" BOOLEAN NOT NULL,
  "op_delete" BOOLEAN NOT NULL,
  "op_insert" BOOLEAN NOT NULL,
  "sticky" BOOLEAN NOT NULL,
  "type" TEXT NOT NULL,
  "comment" TEXT NOT NULL DEFAULT ''
);
CREATE INDEX "transition_i1" ON "transition" ("pool_id");
CREATE INDEX "transition_i2" ON "transition" ("objecttype_id");

CREATE TABLE "transition_objecttype" (
  "transition_id" INTEGER NOT NULL REFERENCES "transition" ("id") ON DELETE CASCADE,
  "objecttype_id" INTEGER NOT NULL
);
CREATE INDEX "transition_objecttype_i1" ON "transition_objecttype" ("transition_id");

-- The principals of a transition: one user or one group each.
CREATE TABLE "transition_who" (
  "transition_id" INTEGER NOT NULL REFERENCES "transition" ("id") ON DELETE CASCADE,
  "position" INTEGER NOT NULL,
  "user_id" INTEGER REFERENCES "user" ("id") ON DELETE RESTRICT,
  "group_id" INTEGER REFERENCES "group" ("id") ON DELETE RESTRICT,
  CONSTRAINT "transition_who_c1" CHECK (("user_id" IS NULL) <> ("group_id" IS NULL))
);
CREATE UNIQUE INDEX "transition_who_u1" ON "transition_who" ("transition_id", "position");
CREATE INDEX "transition_who_i1" ON "transition_who" ("user_id");
CREATE INDEX "transition_who_i2" ON "transition_who" ("group_id");

-- The tag conditions before and after a change; a tag that a condition
-- names cannot be deleted.
CREATE TABLE "transition_tagfilter" (
  "transition_before_id" INTEGER REFERENCES "transition" ("id") ON DELETE CASCADE,
  "transition_after_id" INTEGER REFERENCES "transition" ("id") ON DELETE CASCADE,
  "tag_id" INTEGER NOT NULL REFERENCES "tag" ("id") ON DELETE RESTRICT,
  "type_any" BOOLEAN NOT NULL,
  "type_all" BOOLEAN NOT NULL,
  "type_not" BOOLEAN NOT NULL,
  "type_changed" BOOLEAN NOT NULL,
  CONSTRAINT "transtion_tag_c1" CHECK (
    (CASE WHEN "type_any" THEN 1 ELSE 0 END) +
    (CASE WHEN "type_all" THEN 1 ELSE 0 END) +
    (CASE WHEN "type_not" THEN 1 ELSE 0 END) +
    (CASE WHEN "type_changed" THEN 1 ELSE 0 END) = 1),
  CONSTRAINT "transition_tag_c2" CHECK (("transition_before_id" IS NULL) <> ("transition_after_id" IS NULL))
);
CREATE INDEX "transition_tagfilter_i1" ON "transition_tagfilter" ("transition_before_id");
CREATE INDEX "transition_tagfilter_i2" ON "transition_tagfilter" ("transition_after_id");
CREATE INDEX "transition_tagfilter_i3" ON "transition_tagfilter" ("tag_id");

-- The actions of a transition, in position order; new ids at every save.
CREATE TABLE "transition_action" (
  "id" --{{ $serial }}--,
  "transition_id" INTEGER NOT NULL REFERENCES "transition" ("id") ON DELETE CASCADE,
  "position" INTEGER,
  "type" TEXT NOT NULL,
  "info" TEXT NOT NULL
);
CREATE INDEX "transition_action_i1" ON "transition_action" ("transition_id");

-- The column filters of an object type; ids come from the sequence
-- "columnfilter.id". The references to the object type rows and to the
-- committed columns join when those tables are created.
CREATE TABLE "columnfilter" (
  "id" INTEGER NOT NULL PRIMARY KEY,
  "objecttype_id" INTEGER NOT NULL,
  "position" INTEGER NOT NULL,
  "name" TEXT NOT NULL,
  "system_field_owner" BOOLEAN NOT NULL,
  "system_field_parent" BOOLEAN NOT NULL
);
CREATE UNIQUE INDEX "columnfilter_u1" ON "columnfilter" ("objecttype_id", "position");

CREATE TABLE "columnfilter_column" (
  "columnfilter_id" INTEGER NOT NULL REFERENCES "columnfilter" ("id") ON DELETE CASCADE,
  "column_api_id" INTEGER NOT NULL
);
CREATE UNIQUE INDEX "columnfilter_column_u1" ON "columnfilter_column" ("columnfilter_id", "column_api_id");

-- The principals of a filter: a user, a group or the owner. The rows go
-- with their filter, so that a dropped filter leaves none behind.
CREATE TABLE "columnfilter_who" (
  "columnfilter_id" INTEGER NOT NULL REFERENCES "columnfilter" ("id") ON DELETE CASCADE,
  "owner" BOOLEAN NOT NULL,
  "user_id" INTEGER REFERENCES "user" ("id") ON DELETE CASCADE,
  "group_id" INTEGER REFERENCES "group" ("id") ON DELETE CASCADE,
  CONSTRAINT "columnfilter_c1" CHECK (
    ("user_id" IS NOT NULL AND "group_id" IS NULL AND NOT "owner") OR
    ("user_id" IS NULL AND "group_id" IS NOT NULL AND NOT "owner") OR
    ("user_id" IS NULL AND "group_id" IS NULL AND "owner"))
);
CREATE INDEX "columnfilter_who_i1" ON "columnfilter_who" ("columnfilter_id");
CREATE INDEX "columnfilter_who_i2" ON "columnfilter_who" ("user_id");
CREATE INDEX "columnfilter_who_i3" ON "columnfilter_who" ("group_id");

-- Metadata mappings of object types to configured mapping profiles; ids
-- come from the sequence "mapping.id". The reference to the object type
-- rows joins when that table is created.
CREATE TABLE "mapping" (
  "id" INTEGER NOT NULL PRIMARY KEY,
  "objecttype_id" INTEGER,
  "displayname" TEXT NOT NULL,
  "profile" TEXT NOT NULL,
  "xml_export" BOOLEAN NOT NULL DEFAULT FALSE,
  "exiftool_import" BOOLEAN NOT NULL DEFAULT FALSE,
  "exiftool_export" BOOLEAN NOT NULL DEFAULT FALSE,
  "dc_export" BOOLEAN NOT NULL DEFAULT FALSE,
  "xml_base" TEXT
);

CREATE TABLE "mapping_field" (
  "mapping_id" INTEGER NOT NULL REFERENCES "mapping" ("id") ON DELETE CASCADE,
  "field_pos" INTEGER NOT NULL,
  "field_id" TEXT NOT NULL,
  "type" TEXT NOT NULL,
  "strategy_import" TEXT NOT NULL,
  "xml_export" TEXT,
  "xml_import" TEXT,
  "custom" BOOLEAN NOT NULL DEFAULT FALSE,
  "text" TEXT,
  UNIQUE ("mapping_id", "field_pos")
);

CREATE TABLE "mapping_field_ambrel" (
  "mapping_id" INTEGER NOT NULL,
  "field_pos" INTEGER NOT NULL,
  "ambrel_pos" INTEGER NOT NULL,
  "type" TEXT NOT NULL,
  "text" TEXT,
  "objecttype_id" INTEGER,
  "column" TEXT,
  FOREIGN KEY ("mapping_id", "field_pos") REFERENCES "mapping_field" ("mapping_id", "field_pos")
    ON DELETE CASCADE,
  UNIQUE ("mapping_id", "field_pos", "ambrel_pos")
);

-- The settings of object types that hang off their rows: the standard
-- masks in order and the tag filters of masks (both go with their mask
-- when it leaves the committed data model), and the tag settings.
CREATE TABLE "objecttype_standard_mask" (
  "objecttype_id" INTEGER NOT NULL,
  "mask_api_id" INTEGER NOT NULL,
  "position" INTEGER NOT NULL,
  FOREIGN KEY ("objecttype_id", "mask_api_id") REFERENCES "current_mask" ("objecttype_id", "mask_api_id")
    ON DELETE CASCADE DEFERRABLE INITIALLY IMMEDIATE,
  UNIQUE ("objecttype_id", "mask_api_id"),
  UNIQUE ("objecttype_id", "position")
);

CREATE TABLE "objecttype_tagfilter" (
  "objecttype_id" INTEGER NOT NULL,
  "mask_api_id" INTEGER NOT NULL,
  "tag_id" INTEGER NOT NULL,
  "type_any" BOOLEAN NOT NULL,
  "type_all" BOOLEAN NOT NULL,
  "type_not" BOOLEAN NOT NULL,
  FOREIGN KEY ("objecttype_id", "mask_api_id") REFERENCES "current_mask" ("objecttype_id", "mask_api_id")
    ON DELETE CASCADE DEFERRABLE INITIALLY IMMEDIATE,
  CONSTRAINT "ot_tag_c1" CHECK (
    (CASE WHEN "type_any" THEN 1 ELSE 0 END) +
    (CASE WHEN "type_all" THEN 1 ELSE 0 END) +
    (CASE WHEN "type_not" THEN 1 ELSE 0 END) <= 1),
  CONSTRAINT "right_tag_c1" CHECK (
    (CASE WHEN "type_any" THEN 1 ELSE 0 END) +
    (CASE WHEN "type_all" THEN 1 ELSE 0 END) +
    (CASE WHEN "type_not" THEN 1 ELSE 0 END) = 1)
);
CREATE INDEX "objecttype_tagfilter_i1" ON "objecttype_tagfilter" ("objecttype_id");

CREATE TABLE "objecttype_tag" (
  "objecttype_id" INTEGER NOT NULL REFERENCES "objecttype" ("id") ON DELETE CASCADE,
  "tag_id" INTEGER NOT NULL REFERENCES "tag" ("id") ON DELETE CASCADE,
  "enabled" BOOLEAN NOT NULL,
  "is_default" BOOLEAN NOT NULL,
  "sticky" BOOLEAN NOT NULL
);
CREATE UNIQUE INDEX "objecttype_tag_u1" ON "objecttype_tag" ("objecttype_id", "tag_id");
CREATE INDEX "objecttype_tag_i1" ON "objecttype_tag" ("tag_id");

--{{ if eq .Driver "postgres" }}--
ALTER TABLE "objecttype" ADD CONSTRAINT "objecttype_mapping_dc_export_id_fkey"
  FOREIGN KEY ("mapping_dc_export_id") REFERENCES "mapping" ("id") ON DELETE RESTRICT ON UPDATE CASCADE
    DEFERRABLE INITIALLY IMMEDIATE;
ALTER TABLE "objecttype" ADD CONSTRAINT "objecttype_mapping_image_export_id_fkey"
  FOREIGN KEY ("mapping_image_export_id") REFERENCES "mapping" ("id") ON DELETE RESTRICT ON UPDATE CASCADE
    DEFERRABLE INITIALLY IMMEDIATE;
ALTER TABLE "objecttype" ADD CONSTRAINT "objecttype_mapping_image_import_id_fkey"
  FOREIGN KEY ("mapping_image_import_id") REFERENCES "mapping" ("id") ON DELETE RESTRICT ON UPDATE CASCADE
    DEFERRABLE INITIALLY IMMEDIATE;
--{{ end }}--

-- Collections: one tree below the root collection ("system:root"), a
-- top-level collection per user directly below it; ids come from the
-- sequence "collection.id". Deleting a collection deletes its sub-tree, and
-- with each collection its create-object settings, ACL rows and the users'
-- pin codes for it.
CREATE TABLE "collection" (
  "id" INTEGER NOT NULL PRIMARY KEY,
  "id_parent" INTEGER REFERENCES "collection" ("id") ON DELETE CASCADE ON UPDATE CASCADE DEFERRABLE INITIALLY IMMEDIATE,
  "created_at" TIMESTAMP NOT NULL,
  "updated_at" TIMESTAMP,
  "deleted_at" TIMESTAMP,
  "version" INTEGER NOT NULL,
  "children_allowed" BOOLEAN NOT NULL,
  "objects_allowed" BOOLEAN NOT NULL,
  "is_system_collection" BOOLEAN NOT NULL,
  "webfrontend_props" TEXT,
  "displayname" TEXT,
  "description" TEXT,
  "reference" TEXT UNIQUE,
  "shortname" TEXT UNIQUE,
  "owner_user_id" INTEGER REFERENCES "user" ("id") ON DELETE RESTRICT ON UPDATE CASCADE,
  "owner_group_id" INTEGER REFERENCES "group" ("id") ON DELETE RESTRICT ON UPDATE CASCADE,
  "type" TEXT,
  "private_acl" BOOLEAN NOT NULL,
  "invalid_acl" BOOLEAN NOT NULL DEFAULT FALSE,
  "pin_code" TEXT NOT NULL,
  "uuid" TEXT NOT NULL UNIQUE,
  "object_count" INTEGER DEFAULT 0,
  CONSTRAINT "collection_c1" CHECK (("owner_user_id" IS NULL) <> ("owner_group_id" IS NULL))
);
CREATE INDEX "collection_i1" ON "collection" ("id_parent");
-- The collections of an owner: a user's top-level collection is found by
-- it, and a user's deletion checks it.
CREATE INDEX "collection_i2" ON "collection" ("owner_user_id", "id_parent");
--{{ if eq .Driver "postgres" }}--
ALTER TABLE "right" ADD CONSTRAINT "right_collection_id_fkey" FOREIGN KEY ("collection_id")
  REFERENCES "collection" ("id") ON DELETE CASCADE;
ALTER TABLE "user_collection_pin_code" ADD CONSTRAINT "user_collection_pin_code_collection_id_fkey"
  FOREIGN KEY ("collection_id") REFERENCES "collection" ("id") ON DELETE CASCADE ON UPDATE CASCADE;
--{{ end }}--

-- How objects are made from files dropped into a collection: at most one
-- row per collection. The row goes when its mask leaves the committed data
-- model or its pool is deleted; a mapping or tag in use cannot be deleted.
CREATE TABLE "collection_create_object" (
  "collection_id" INTEGER NOT NULL PRIMARY KEY REFERENCES "collection" ("id") ON DELETE CASCADE,
  "objecttype_id" INTEGER NOT NULL,
  "mask_api_id" INTEGER NOT NULL,
  "pool_id" INTEGER REFERENCES "pool" ("id") ON DELETE CASCADE,
  "linked_pool_id" INTEGER,
  "uxo_field_api_name" TEXT NOT NULL,
  "linked_object_pool_ids" TEXT NOT NULL DEFAULT '',
  "mapping_id" INTEGER REFERENCES "mapping" ("id") ON DELETE RESTRICT,
  "mapping_standard" BOOLEAN NOT NULL,
  "recognize_series" BOOLEAN NOT NULL,
  "recognize_version" BOOLEAN NOT NULL,
  "update_search_field_api_name" TEXT NOT NULL,
  "update_mode" TEXT NOT NULL,
  "update_policy" TEXT NOT NULL,
  FOREIGN KEY ("objecttype_id", "mask_api_id") REFERENCES "current_mask" ("objecttype_id", "mask_api_id")
    ON DELETE CASCADE,
  CONSTRAINT "collection_create_object_c1" CHECK ("update_mode" IN ('insert', 'update', 'upsert')),
  CONSTRAINT "collection_create_object_c2" CHECK (
    ("update_mode" = 'insert' AND "update_policy" = '') OR
    ("update_mode" <> 'insert' AND
     "update_policy" IN ('create_version', 'replace', 'create_version_preferred', 'refuse'))),
  CONSTRAINT "collection_create_object_c3" CHECK ("mapping_id" IS NULL OR NOT "mapping_standard")
);

CREATE TABLE "collection_create_object_tag" (
  "collection_id" INTEGER NOT NULL REFERENCES "collection" ("id") ON DELETE CASCADE,
  "tag_id" INTEGER NOT NULL REFERENCES "tag" ("id") ON DELETE RESTRICT
);
CREATE UNIQUE INDEX "collection_create_object_tag_u1"
  ON "collection_create_object_tag" ("collection_id", "tag_id");
CREATE INDEX "collection_create_object_tag_i1" ON "collection_create_object_tag" ("tag_id");

-- One row per stored version of an object; ids come from the sequence
-- "object.id", system object ids from "object.system_object_id", object ids
-- from "object.table_id.<table API id>". Exactly one owner, a user or a
-- group. Only one version of an object is the latest one.
CREATE TABLE "object" (
  "id" INTEGER NOT NULL PRIMARY KEY,
  "datamodel_id" INTEGER NOT NULL REFERENCES "datamodel" ("id") ON DELETE RESTRICT,
  "table_api_id" INTEGER NOT NULL,
  "pool_id" INTEGER REFERENCES "pool" ("id") ON DELETE SET NULL,
  "system_object_id" INTEGER NOT NULL,
  "version" INTEGER NOT NULL,
  "private_acl" BOOLEAN NOT NULL,
  "latest_version" BOOLEAN NOT NULL,
  "object_id" INTEGER NOT NULL,
  "owner_user_id" INTEGER REFERENCES "user" ("id") ON DELETE RESTRICT ON UPDATE CASCADE,
  "owner_group_id" INTEGER REFERENCES "group" ("id") ON DELETE RESTRICT ON UPDATE CASCADE,
  "created_at" TIMESTAMP NOT NULL,
  "updated_at" TIMESTAMP,
  "deleted_at" TIMESTAMP,
  "create_user_id" INTEGER REFERENCES "user" ("id") ON DELETE RESTRICT ON UPDATE CASCADE,
  "update_user_id" INTEGER REFERENCES "user" ("id") ON DELETE RESTRICT ON UPDATE CASCADE,
  "delete_user_id" INTEGER REFERENCES "user" ("id") ON DELETE RESTRICT ON UPDATE CASCADE,
  "comment" TEXT NOT NULL,
  "comment_deleted" TEXT NOT NULL,
  "uuid" TEXT NOT NULL,
  FOREIGN KEY ("datamodel_id", "table_api_id") REFERENCES "table" ("datamodel_id", "api_id")
    ON DELETE RESTRICT,
  CONSTRAINT "object_c1" CHECK (("owner_user_id" IS NULL) <> ("owner_group_id" IS NULL))
);
CREATE UNIQUE INDEX "object_u1" ON "object" ("system_object_id", "version");
CREATE UNIQUE INDEX "object_u2" ON "object" ("uuid", "version");
CREATE UNIQUE INDEX "object_u3" ON "object" ("table_api_id", "object_id", "version");
CREATE UNIQUE INDEX "object_u4" ON "object" ("system_object_id", "latest_version")
  WHERE "latest_version";
CREATE UNIQUE INDEX "object_u5" ON "object" ("uuid", "latest_version") WHERE "latest_version";
CREATE UNIQUE INDEX "object_u6" ON "object" ("table_api_id", "object_id", "latest_version")
  WHERE "latest_version";
CREATE INDEX "object_i1" ON "object" ("system_object_id") WHERE "latest_version";
CREATE INDEX "object_i2" ON "object" ("created_at");
CREATE INDEX "object_i3" ON "object" ("system_object_id");
CREATE INDEX "object_i4" ON "object" ("id") WHERE "latest_version" AND "deleted_at" IS NULL;
CREATE INDEX "object_i5" ON "object" ("pool_id");

CREATE VIEW "objs" AS
  SELECT o."id", o."version", o."system_object_id", t."name" AS "table", o."object_id"
  FROM "object" o
  JOIN "table" t ON t."datamodel_id" = o."datamodel_id" AND t."api_id" = o."table_api_id";
CREATE VIEW "object_count" AS
  SELECT "table_api_id", COUNT(*) AS "count" FROM "object" GROUP BY "table_api_id";

-- The members of collections in their order: a local object (system object
-- id and the version it had when added) or another instance's object (its
-- global object id). Positions are sort keys with gaps and are moved in
-- place by adding to every later one, so they carry no unique index.
CREATE TABLE "collection_object" (
  "id" INTEGER NOT NULL PRIMARY KEY,
  "collection_id" INTEGER NOT NULL REFERENCES "collection" ("id") ON DELETE CASCADE ON UPDATE CASCADE,
  "system_object_id" INTEGER,
  "position" INTEGER NOT NULL,
  "version" INTEGER,
  "foreign_global_object_id" TEXT,
  "webfrontend_props" TEXT,
  FOREIGN KEY ("system_object_id", "version") REFERENCES "object" ("system_object_id", "version")
    ON DELETE CASCADE ON UPDATE CASCADE,
  CONSTRAINT "collection_object_c1" CHECK (
    ("system_object_id" IS NOT NULL AND "version" IS NOT NULL AND "foreign_global_object_id" IS NULL) OR
    ("system_object_id" IS NULL AND "version" IS NULL AND LENGTH("foreign_global_object_id") > 0))
);
CREATE UNIQUE INDEX "collection_object_u1" ON "collection_object" ("collection_id", "system_object_id");
CREATE UNIQUE INDEX "collection_object_u3" ON "collection_object" ("collection_id", "foreign_global_object_id");
CREATE INDEX "collection_object_1" ON "collection_object" ("system_object_id", "collection_id");

-- The tags of one object version; a tag still in use cannot be deleted.
CREATE TABLE "object_tag" (
  "object_id" INTEGER NOT NULL REFERENCES "object" ("id") ON DELETE CASCADE,
  "tag_id" INTEGER NOT NULL REFERENCES "tag" ("id") ON DELETE RESTRICT,
  "valid_from" TIMESTAMP,
  "valid_to" TIMESTAMP
);
CREATE UNIQUE INDEX "object_tag_u1" ON "object_tag" ("object_id", "tag_id");
CREATE INDEX "object_tag_i1" ON "object_tag" ("tag_id");

-- Markers the system puts on an object (all its versions) when a save was
-- let past a failed check: 1 unique key, 2 nested unique key, 3 value
-- check. The details are JSON text, "null" when the kind has none.
CREATE TABLE "object_system_tag" (
  "system_object_id" INTEGER NOT NULL,
  "system_tag" INTEGER NOT NULL CHECK ("system_tag" BETWEEN 1 AND 3),
  "created_at" TIMESTAMP NOT NULL,
  "info" TEXT NOT NULL
);
CREATE INDEX "object_system_tag_i1" ON "object_system_tag" ("system_object_id");

-- The unique-key values of the latest version of each object: the key's
-- scope and identity, "::" and a digest of its parts. Not unique: values
-- recorded after a data model change may be held by several objects.
CREATE TABLE "object_unique" (
  "system_object_id" INTEGER NOT NULL,
  "value" TEXT NOT NULL
);
CREATE INDEX "object_unique_i1" ON "object_unique" ("value", "system_object_id");

-- The distinct words of object texts; ids come from the sequence "term.id".
CREATE TABLE "term" (
  "id" INTEGER NOT NULL PRIMARY KEY,
  "term" TEXT NOT NULL UNIQUE
);

-- The words of an object per column, pool (0: none) and language ("":
-- none); column -16 holds the words of the comments.
CREATE TABLE "object_term" (
  "id" --{{ $serial }}--,
  "system_object_id" INTEGER NOT NULL,
  "column_api_id" INTEGER NOT NULL,
  "term_id" INTEGER NOT NULL REFERENCES "term" ("id") ON DELETE RESTRICT,
  "pool_id" INTEGER NOT NULL,
  "lang" TEXT NOT NULL
);
CREATE UNIQUE INDEX "object_term_u1"
  ON "object_term" ("system_object_id", "column_api_id", "term_id", "lang");
CREATE INDEX "object_term_i2" ON "object_term" ("term_id", "column_api_id", "pool_id", "lang");

-- System messages addressed to groups; ids come from the sequence
-- "message.id". A message without front-end type is a server message that
-- its users confirm. The localized texts and the front-end properties are
-- JSON; start and end are kept as the client sent them.
CREATE TABLE "message" (
  "id" INTEGER NOT NULL PRIMARY KEY,
  "created_at" TIMESTAMP NOT NULL,
  "updated_at" TIMESTAMP,
  "version" INTEGER NOT NULL,
  "webfrontend_props" TEXT,
  "webfrontend_type" TEXT,
  "confirm_every_version" BOOLEAN NOT NULL,
  "title" TEXT,
  "reference" TEXT,
  "message" TEXT,
  "confirmation" TEXT,
  "start_time" TEXT,
  "end_time" TEXT
);

CREATE TABLE "message_group" (
  "message_id" INTEGER NOT NULL REFERENCES "message" ("id") ON DELETE CASCADE,
  "group_id" INTEGER NOT NULL REFERENCES "group" ("id") ON DELETE CASCADE,
  "created_at" TIMESTAMP NOT NULL,
  "updated_at" TIMESTAMP
);
CREATE INDEX "message_group_i1" ON "message_group" ("message_id");

-- Which user confirmed which message, in which version.
CREATE TABLE "message_confirm" (
  "user_id" INTEGER NOT NULL REFERENCES "user" ("id") ON DELETE CASCADE,
  "message_id" INTEGER NOT NULL REFERENCES "message" ("id") ON DELETE CASCADE,
  "version" INTEGER NOT NULL,
  "confirmed_at" TIMESTAMP NOT NULL
);
CREATE INDEX "message_confirm_i1" ON "message_confirm" ("user_id");

-- Publications of an object, or of exactly one version of it; ids come
-- from the sequence "publish.id".
CREATE TABLE "object_publish" (
  "id" INTEGER NOT NULL PRIMARY KEY,
  "system_object_id" INTEGER NOT NULL,
  "version" INTEGER NOT NULL,
  "created_at" TIMESTAMP NOT NULL,
  "exact_version" BOOLEAN NOT NULL,
  "collector" TEXT NOT NULL,
  "publish_uri" TEXT NOT NULL,
  "ambrel_uri" TEXT NOT NULL,
  FOREIGN KEY ("system_object_id", "version") REFERENCES "object" ("system_object_id", "version")
);
CREATE INDEX "object_publish_i1" ON "object_publish" ("system_object_id");

-- The data of custom data values, one row per distinct content (uuid: the
-- column type and a digest of the data, or the data's own identity), shared
-- by every value row holding equal data; ids come from the sequence
-- "value_custom_data.id". A save writes a row once and never changes it.
CREATE TABLE "value_custom_data" (
  "id" INTEGER NOT NULL PRIMARY KEY,
  "uuid" TEXT NOT NULL UNIQUE,
  "created_at" TIMESTAMP NOT NULL,
  "updated_at" TIMESTAMP NOT NULL,
  "expires_at" TIMESTAMP,
  "update_requested_at" TIMESTAMP,
  "type" TEXT NOT NULL,
  "data" TEXT NOT NULL
);

-- One row per stored part of a value of one object version; ids come from
-- the sequence "value.id" and follow the write order, from which a load
-- rebuilds nested rows. Each type fills only its own data columns; a parent
-- row (type 7) is the only one without a column. The file reference joins
-- when that table is created.
CREATE TABLE "value" (
  "id" INTEGER NOT NULL PRIMARY KEY,
  "object_id" INTEGER NOT NULL REFERENCES "object" ("id") ON DELETE CASCADE,
  "datamodel_id" INTEGER NOT NULL,
  "column_api_id" INTEGER,
  "type" INTEGER NOT NULL REFERENCES "datatype" ("id"),
  "int" BIGINT,
  "bool" BOOLEAN,
  "lang" TEXT,
  "text" TEXT,
  "json" TEXT,
--{{ if eq .Driver "sqlite3" }}--
  "file_id" INTEGER REFERENCES "file" ("id") ON DELETE RESTRICT ON UPDATE CASCADE,
--{{ else }}--
  "file_id" INTEGER,
--{{ end }}--
  "value_custom_data_id" INTEGER REFERENCES "value_custom_data" ("id"),
  "linked_system_object_id" INTEGER,
  "linked_version" INTEGER,
  FOREIGN KEY ("linked_system_object_id", "linked_version")
    REFERENCES "object" ("system_object_id", "version"),
  CONSTRAINT "value_c1" CHECK (CASE
    WHEN "type" IN (1, 8, 12, 13) THEN
      "text" IS NOT NULL AND "int" IS NULL AND "bool" IS NULL AND "lang" IS NULL AND
      "json" IS NULL AND "file_id" IS NULL AND "value_custom_data_id" IS NULL AND
      "linked_system_object_id" IS NULL AND "linked_version" IS NULL
    WHEN "type" = 3 THEN
      "linked_system_object_id" IS NOT NULL AND ("int" IS NULL OR "int" >= 0) AND
      "bool" IS NULL AND "lang" IS NULL AND "json" IS NULL AND "file_id" IS NULL AND
      "value_custom_data_id" IS NULL AND
      ("text" IS NULL OR ("linked_system_object_id" = 0 AND "linked_version" IS NULL))
    WHEN "type" = 6 THEN
      "file_id" IS NOT NULL AND "lang" IS NULL AND "value_custom_data_id" IS NULL AND
      "linked_system_object_id" IS NULL AND "linked_version" IS NULL
    WHEN "type" = 7 THEN
      ("int" IS NULL OR "int" >= 0) AND "bool" IS NULL AND "lang" IS NULL AND
      "json" IS NULL AND "file_id" IS NULL AND "value_custom_data_id" IS NULL AND
      ("linked_system_object_id" IS NOT NULL OR ("linked_version" IS NULL AND
      "int" IS NOT NULL))
    WHEN "type" = 9 THEN
      "lang" IS NOT NULL AND "text" IS NOT NULL AND "bool" IS NULL AND "json" IS NULL AND
      "file_id" IS NULL AND "value_custom_data_id" IS NULL AND
      "linked_system_object_id" IS NULL AND "linked_version" IS NULL
    WHEN "type" = 10 THEN
      "value_custom_data_id" IS NOT NULL AND "int" IS NULL AND "bool" IS NULL AND
      "lang" IS NULL AND "text" IS NULL AND "json" IS NULL AND "file_id" IS NULL AND
      "linked_system_object_id" IS NULL AND "linked_version" IS NULL
    WHEN "type" = 11 THEN
      "json" IS NOT NULL AND "int" IS NULL AND "bool" IS NULL AND "lang" IS NULL AND
      "text" IS NULL AND "file_id" IS NULL AND "value_custom_data_id" IS NULL AND
      "linked_system_object_id" IS NULL AND "linked_version" IS NULL
    WHEN "type" = 14 THEN
      "bool" IS NOT NULL AND "int" IS NULL AND "lang" IS NULL AND "text" IS NULL AND
      "json" IS NULL AND "file_id" IS NULL AND "value_custom_data_id" IS NULL AND
      "linked_system_object_id" IS NULL AND "linked_version" IS NULL
    WHEN "type" IN (15, 16, 17) THEN
      "int" IS NOT NULL AND "bool" IS NULL AND "lang" IS NULL AND "text" IS NULL AND
      "json" IS NULL AND "file_id" IS NULL AND "value_custom_data_id" IS NULL AND
      "linked_system_object_id" IS NULL AND "linked_version" IS NULL
    ELSE FALSE END),
  CONSTRAINT "value_c2" CHECK (
    "int" IS NOT NULL OR "bool" IS NOT NULL OR "lang" IS NOT NULL OR "text" IS NOT NULL OR
    "json" IS NOT NULL OR "file_id" IS NOT NULL OR "value_custom_data_id" IS NOT NULL OR
    "linked_system_object_id" IS NOT NULL OR "linked_version" IS NOT NULL),
  CONSTRAINT "value_c3" CHECK (("type" = 7) = ("column_api_id" IS NULL))
);
CREATE INDEX "value_i1" ON "value" ("linked_system_object_id") WHERE "linked_version" IS NULL;
CREATE INDEX "value_i2" ON "value" ("linked_system_object_id", "linked_version")
  WHERE "linked_version" IS NOT NULL;
CREATE INDEX "value_i3" ON "value" ("linked_system_object_id", "type")
  WHERE "linked_version" IS NOT NULL;
CREATE INDEX "value_i4" ON "value" ("object_id", "column_api_id");
CREATE INDEX "value_i5" ON "value" ("type") WHERE "linked_version" IS NULL;
CREATE INDEX "value_i6" ON "value" ("column_api_id");
CREATE INDEX "value_i7" ON "value" ("file_id");
CREATE INDEX "value_i8" ON "value" ("linked_system_object_id")
  WHERE "type" = 7 AND "linked_version" IS NOT NULL;

-- One row per stored file: originals, their versions and files produced on
-- request; ids come from the sequence "file.id". A version names its parent
-- and, when the produce configuration made it, its input in "id_source".
CREATE TABLE "file" (
  "id" INTEGER NOT NULL PRIMARY KEY,
  "id_parent" INTEGER REFERENCES "file" ("id") ON DELETE RESTRICT ON UPDATE CASCADE DEFERRABLE INITIALLY IMMEDIATE,
  "id_source" INTEGER REFERENCES "file" ("id") ON DELETE RESTRICT ON UPDATE CASCADE DEFERRABLE INITIALLY IMMEDIATE,
  "created_at" TIMESTAMP NOT NULL,
  "updated_at" TIMESTAMP,
  "produced_at" TIMESTAMP,
  "last_status_at" TIMESTAMP,
  "upload_user_id" INTEGER REFERENCES "user" ("id") ON DELETE SET NULL ON UPDATE CASCADE,
  "location_id" INTEGER REFERENCES "location" ("id") ON DELETE RESTRICT ON UPDATE CASCADE,
  "location_key" TEXT,
  "remote_url" TEXT,
  "leave_on_remote" BOOLEAN NOT NULL DEFAULT FALSE,
  "filename" TEXT,
  "filesize" BIGINT,
  "extension" TEXT NOT NULL,
  "mimetype" TEXT NOT NULL,
  "hash" TEXT,
  "reference" TEXT UNIQUE,
  "version_name" TEXT NOT NULL,
  "version_auto_generated" BOOLEAN NOT NULL DEFAULT FALSE,
  "produce_version_config" TEXT,
  "produce_opts" TEXT,
  "produce_hash" TEXT NOT NULL,
  "status" TEXT NOT NULL,
  "status_message" TEXT NOT NULL,
  "status_percent_done" FLOAT,
  "object_ids" TEXT NOT NULL,
  "metadata" TEXT,
  "is_original" BOOLEAN NOT NULL DEFAULT FALSE,
  "produce_versions" BOOLEAN NOT NULL DEFAULT FALSE,
  "watermark" BOOLEAN NOT NULL DEFAULT FALSE,
  CONSTRAINT "file_c1" CHECK (
    ("is_original" IS FALSE AND "version_name" != '') OR
    ("is_original" IS TRUE AND "version_name" = '')),
  CONSTRAINT "file_c2" CHECK (
    ("id_source" IS NULL AND "version_auto_generated" IS FALSE AND "produce_hash" = '') OR
    ("id_source" IS NOT NULL AND "version_auto_generated" IS TRUE AND
      ("produce_hash" != '' OR "status" = 'error')) OR
    ("id_source" IS NOT NULL AND "produce_opts" IS NOT NULL AND "is_original" IS TRUE)),
  CONSTRAINT "file_c3" CHECK (
    ("produce_versions" IS TRUE AND "is_original" IS TRUE) OR "produce_versions" IS FALSE),
  CONSTRAINT "file_c4" CHECK (
    ("location_id" IS NOT NULL AND LENGTH("location_key") > 10) OR "location_id" IS NULL)
);
CREATE UNIQUE INDEX "file_u1" ON "file" ("id_parent", "version_name", "object_ids")
  WHERE "is_original" = FALSE AND "version_auto_generated" = TRUE;
CREATE UNIQUE INDEX "file_u2" ON "file" ("id_parent", "version_name")
  WHERE "is_original" = FALSE AND "version_auto_generated" = FALSE;
CREATE UNIQUE INDEX "file_u3" ON "file" ("produce_hash")
  WHERE "version_auto_generated" IS TRUE AND "status" != 'error';
CREATE INDEX "file_i1" ON "file" ("id_parent", "id");
-- The files produced from a file, which its deletion looks for.
CREATE INDEX "file_i2" ON "file" ("id_source");

-- An inspection aid; nothing reads it.
CREATE VIEW "file1" AS
  SELECT "id", "id_parent", "id_source", "version_name", "filename", "status",
    "last_status_at", "produced_at", "produce_hash"
  FROM "file" ORDER BY "id";

-- The to-do list of background file work: one row per file and action.
CREATE TABLE "file_queue" (
  "id" --{{ $serial }}--,
  "created_at" TIMESTAMP NOT NULL --{{ $defaultNow }}--,
  "action" TEXT NOT NULL,
  "file_id" INTEGER NOT NULL,
  "priority" INTEGER NOT NULL DEFAULT 0,
  "status" INTEGER NOT NULL DEFAULT 0,
  "last_status_at" TIMESTAMP NOT NULL --{{ $defaultNow }}--,
  "start_after" TIMESTAMP NOT NULL --{{ $defaultNow }}--,
  CONSTRAINT "file_queue_c1" CHECK ("action" != '')
);
CREATE INDEX "file_queue_i1" ON "file_queue" ("status", "start_after");
-- The claim takes the first waiting row by priority, then id: read in this
-- order, it stops at the first due row instead of sorting all waiting rows.
CREATE INDEX "file_queue_i2" ON "file_queue" ("status", "priority" DESC, "id");

-- Export jobs of their owners: which objects (a stored search), which data
-- and asset files, how they are named and delivered, when they repeat. Ids
-- come from the sequence "export.id".
CREATE TABLE "export" (
  "id" INTEGER NOT NULL PRIMARY KEY,
  "datamodel_id" INTEGER NOT NULL REFERENCES "datamodel" ("id") ON DELETE RESTRICT,
  "version" INTEGER NOT NULL,
  "user_id" INTEGER NOT NULL REFERENCES "user" ("id") ON DELETE CASCADE,
  "name" TEXT,
  "created_at" TIMESTAMP NOT NULL,
  "updated_at" TIMESTAMP NOT NULL,
  "last_run_at" TIMESTAMP,
  "next_run_at" TIMESTAMP,
  "last_relevant_object_count" INTEGER,
  "last_relevant_run_at" TIMESTAMP,
  "status" TEXT NOT NULL,
  "type" TEXT NOT NULL,
  "search" TEXT NOT NULL,
  "classes" TEXT NOT NULL,
  "assets" TEXT NOT NULL,
  "merge_linked_objects" TEXT,
  "merge_max_depth" INTEGER,
  "all_languages" BOOLEAN NOT NULL DEFAULT FALSE,
  "xml" BOOLEAN NOT NULL,
  "xml_one_file_per_object" BOOLEAN NOT NULL,
  "xml_format" TEXT NOT NULL,
  "xml_mapping_id" INTEGER REFERENCES "mapping" ("id") ON DELETE CASCADE,
  "xslt_file_id" INTEGER REFERENCES "file" ("id") ON DELETE RESTRICT,
  "json" BOOLEAN NOT NULL,
  "json_one_file_per_object" BOOLEAN NOT NULL,
  "batch_size" INTEGER,
  "filename_original" BOOLEAN NOT NULL,
  "filename_template" TEXT,
  "csv" TEXT,
  "no_inheritance" BOOLEAN NOT NULL DEFAULT FALSE,
  "produce_options" TEXT,
  "schedules" TEXT,
  "flat" BOOLEAN NOT NULL
);
CREATE UNIQUE INDEX "export_u1" ON "export" ("user_id", "name");
CREATE INDEX "export_i1" ON "export" ("xslt_file_id");

-- The fields of an export; replaced whole on every save.
CREATE TABLE "export_field" (
  "export_id" INTEGER NOT NULL REFERENCES "export" ("id") ON DELETE CASCADE,
  "type" TEXT NOT NULL,
  "column_api_name" TEXT NOT NULL,
  "displayname" TEXT,
  "files" BOOLEAN NOT NULL,
  "uxo_data" TEXT,
  CONSTRAINT "export_field_c1" CHECK ("type" IN ('uxo_field', 'field'))
);
CREATE INDEX "export_field_i1" ON "export_field" ("export_id");

-- Where the result of an export goes: a plugin callback, e-mail, and a key
-- that opens the export's files by link.
CREATE TABLE "export_transport" (
  "id" --{{ $serial }}--,
  "export_id" INTEGER NOT NULL REFERENCES "export" ("id") ON DELETE CASCADE,
  "plugin" TEXT NOT NULL,
  "options" TEXT NOT NULL,
  "email" TEXT NOT NULL,
  "uuid" TEXT NOT NULL
);
CREATE INDEX "export_transport_i1" ON "export_transport" ("export_id");

-- The files of an export's last run, in id order.
CREATE TABLE "export_file" (
  "id" --{{ $serial }}--,
  "export_id" INTEGER NOT NULL REFERENCES "export" ("id") ON DELETE CASCADE,
  "date_created" TIMESTAMP NOT NULL,
  "path" TEXT NOT NULL,
  "content_type" TEXT NOT NULL,
  "first_idx" INTEGER NOT NULL,
  "last_idx" INTEGER NOT NULL,
  "file_id" INTEGER REFERENCES "file" ("id") ON DELETE CASCADE,
  "file_size" INTEGER NOT NULL,
  "hidden" BOOLEAN NOT NULL DEFAULT FALSE,
  "producer" TEXT NOT NULL,
  "plugin_action" TEXT,
  "export_info" TEXT NOT NULL,
  UNIQUE ("export_id", "path")
);
CREATE INDEX "export_file_i1" ON "export_file" ("file_id");

-- Database backups and their log lines; a location that holds backups
-- cannot be deleted.
CREATE TABLE "backup" (
  "id" --{{ $serial }}--,
  "created_at" TIMESTAMP NOT NULL,
  "create_user_id" INTEGER REFERENCES "user" ("id") ON DELETE SET NULL ON UPDATE CASCADE,
  "finished_at" TIMESTAMP,
  "status" TEXT NOT NULL,
  "location_id" INTEGER REFERENCES "location" ("id") ON DELETE RESTRICT ON UPDATE CASCADE,
  "location_key" TEXT NOT NULL,
  "opts" TEXT NOT NULL,
  "stats" TEXT NOT NULL
);

CREATE TABLE "backup_log" (
  "id" --{{ $serial }}--,
  "backup_id" INTEGER NOT NULL REFERENCES "backup" ("id") ON DELETE CASCADE ON UPDATE CASCADE,
  "created_at" TIMESTAMP NOT NULL,
  "msg" TEXT NOT NULL
);
CREATE INDEX "backup_log_i1" ON "backup_log" ("backup_id", "id");

--{{ if eq .Driver "postgres" }}--
ALTER TABLE "value" ADD CONSTRAINT "value_file_id_fkey" FOREIGN KEY ("file_id")
  REFERENCES "file" ("id") ON DELETE RESTRICT ON UPDATE CASCADE;
ALTER TABLE "user" ADD CONSTRAINT "user_picture_file_id_fkey" FOREIGN KEY ("picture_file_id")
  REFERENCES "file" ("id") ON DELETE RESTRICT ON UPDATE CASCADE DEFERRABLE INITIALLY DEFERRED;
ALTER TABLE "pool" ADD CONSTRAINT "pool_watermark_image_fkey" FOREIGN KEY ("watermark_image")
  REFERENCES "file" ("id") ON DELETE RESTRICT ON UPDATE CASCADE;
ALTER TABLE "system_file" ADD CONSTRAINT "system_file_file_id_fkey" FOREIGN KEY ("file_id")
  REFERENCES "file" ("id") ON DELETE RESTRICT ON UPDATE CASCADE;
--{{ end }}--

-- The values of the latest version of every object that is not deleted.
CREATE VIEW "value_latest" AS
  SELECT v.*, o."system_object_id", o."version", o."table_api_id"
  FROM "value" v
  JOIN "object" o ON o."id" = v."object_id"
  WHERE o."latest_version" AND o."deleted_at" IS NULL;

-- Pairs of link values of one latest, not deleted object row: the stored
-- mirrors of bidirectional link pairs are found through it.
CREATE VIEW "value_bidi" AS
  SELECT a."id" AS "value_id", o."id" AS "object_id", a."column_api_id" AS "col_api_id_from",
    b."column_api_id" AS "col_api_id_to", a."linked_system_object_id" AS "from_id",
    b."linked_system_object_id" AS "to_id"
  FROM "value" a
  JOIN "value" b ON b."object_id" = a."object_id"
  JOIN "object" o ON o."id" = a."object_id"
  WHERE a."id" <> b."id" AND a."type" = 3 AND b."type" = 3 AND o."latest_version"
    AND o."deleted_at" IS NULL;

-- The installed plugins: their source (a ZIP file record, a folder on disk
-- or a URL), the manifest as read and the parts read from their other files,
-- as JSON texts.
CREATE TABLE "plugin" (
  "id" --{{ $serial }}--,
  "name" TEXT NOT NULL UNIQUE,
  "enabled" BOOLEAN NOT NULL DEFAULT FALSE,
  "auto_added" BOOLEAN NOT NULL DEFAULT FALSE,
  "type" TEXT NOT NULL,
  "file_id" INTEGER REFERENCES "file" ("id") ON DELETE RESTRICT ON UPDATE CASCADE,
  "url" TEXT,
  "path" TEXT,
  "update_policy" TEXT NOT NULL,
  "created_at" TIMESTAMP NOT NULL,
  "updated_at" TIMESTAMP NOT NULL,
  "last_checked_at" TIMESTAMP NOT NULL DEFAULT '0001-01-01 00:00:00',
  "manifest" TEXT NOT NULL,
  "build_info" TEXT NOT NULL,
  "vas_config" TEXT NOT NULL DEFAULT '',
  "loca" TEXT,
  "chksum" TEXT NOT NULL,
  CONSTRAINT "plugin_c1" CHECK (
    ("type" = 'zip' AND "file_id" IS NOT NULL AND "url" IS NULL AND "path" IS NULL) OR
    ("type" = 'disk' AND "path" IS NOT NULL AND "file_id" IS NULL AND "url" IS NULL) OR
    ("type" = 'url' AND "url" IS NOT NULL AND "path" IS NULL))
);
CREATE INDEX "plugin_i1" ON "plugin" ("file_id");

-- What lists of plugins show of them.
CREATE VIEW "plugin_short" AS
  SELECT "id", "type", "name", "enabled", "auto_added", "file_id", "url", "path",
    "update_policy", "chksum"
  FROM "plugin";

-- WebDAV locks: at most one row of a path that has not expired, since the
-- expired rows of a path are deleted when it is locked again.
CREATE TABLE "webdav_lock" (
  "id" --{{ $serial }}--,
  "url" TEXT NOT NULL,
  "token" TEXT NOT NULL,
  "created_at" TIMESTAMP NOT NULL,
  "expires_at" TIMESTAMP NOT NULL
);
CREATE UNIQUE INDEX "webdav_lock_u1" ON "webdav_lock" ("url");

--{{ if eq .Driver "postgres" }}--
-- The running statements of all databases of the server.
DROP VIEW IF EXISTS "pg_act";
CREATE VIEW "pg_act" AS
  SELECT "datname", NOW() - "query_start" AS "running_for", "state", "query"
  FROM pg_stat_activity
  WHERE "state" <> 'idle'
  ORDER BY "query_start";
--{{ end }}--
