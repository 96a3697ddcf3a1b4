-- +goose Up
CREATE TABLE lesson_mirrors (
    lesson_id        INTEGER PRIMARY KEY REFERENCES lessons (id) ON DELETE CASCADE,
    source_url       TEXT NOT NULL,
    source_lesson_id INTEGER NOT NULL,
    mirrored_by      TEXT NOT NULL REFERENCES users (id),
    mirrored_at      TEXT NOT NULL,
    UNIQUE (source_url, source_lesson_id)
);

-- +goose Down
DROP TABLE lesson_mirrors;
