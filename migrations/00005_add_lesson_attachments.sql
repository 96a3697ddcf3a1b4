-- +goose Up
CREATE TABLE attachments (
    id          TEXT PRIMARY KEY,
    lesson_id   INTEGER NOT NULL REFERENCES lessons (id) ON DELETE CASCADE,
    filename    TEXT NOT NULL,
    size_bytes  INTEGER NOT NULL,
    uploaded_by TEXT NOT NULL REFERENCES users (id),
    uploaded_at TEXT NOT NULL
);

CREATE INDEX idx_attachments_lesson_id ON attachments (lesson_id);

-- +goose Down
DROP INDEX IF EXISTS idx_attachments_lesson_id;
DROP TABLE attachments;
