-- The file queue's claim order gets its own index (see initdb.sql).
CREATE INDEX "file_queue_i2" ON "file_queue" ("status", "priority" DESC, "id");
