-- +goose Up
CREATE TABLE users (
    id           TEXT PRIMARY KEY,
    email        TEXT NOT NULL,
    display_name TEXT NOT NULL,
    created_at   TEXT NOT NULL,
    updated_at   TEXT NOT NULL
);

CREATE TABLE sessions (
    id         TEXT PRIMARY KEY,
    user_id    TEXT NOT NULL REFERENCES users (id) ON DELETE CASCADE,
    groups     TEXT NOT NULL,
    created_at TEXT NOT NULL,
    expires_at TEXT NOT NULL
);

CREATE TABLE personal_access_tokens (
    id         INTEGER PRIMARY KEY AUTOINCREMENT,
    user_id    TEXT NOT NULL REFERENCES users (id) ON DELETE CASCADE,
    token_hash TEXT NOT NULL UNIQUE,
    created_at TEXT NOT NULL,
    expires_at TEXT NOT NULL,
    revoked_at TEXT
);

CREATE TABLE lessons (
    id             INTEGER PRIMARY KEY AUTOINCREMENT,
    title          TEXT NOT NULL,
    prolog         TEXT NOT NULL,
    is_public      INTEGER NOT NULL DEFAULT 0,
    is_published   INTEGER NOT NULL DEFAULT 0,
    chapter_order  TEXT NOT NULL DEFAULT '[]',
    last_edited_by TEXT NOT NULL REFERENCES users (id),
    last_edited_at TEXT NOT NULL,
    created_at     TEXT NOT NULL
);

CREATE TABLE chapters (
    id             INTEGER PRIMARY KEY AUTOINCREMENT,
    lesson_id      INTEGER NOT NULL REFERENCES lessons (id) ON DELETE CASCADE,
    title          TEXT NOT NULL,
    body           TEXT NOT NULL,
    last_edited_by TEXT NOT NULL REFERENCES users (id),
    last_edited_at TEXT NOT NULL,
    created_at     TEXT NOT NULL
);

CREATE TABLE tags (
    id   INTEGER PRIMARY KEY AUTOINCREMENT,
    name TEXT NOT NULL UNIQUE
);

CREATE TABLE lesson_tags (
    lesson_id INTEGER NOT NULL REFERENCES lessons (id) ON DELETE CASCADE,
    tag_id    INTEGER NOT NULL REFERENCES tags (id) ON DELETE CASCADE,
    PRIMARY KEY (lesson_id, tag_id)
);

CREATE TABLE images (
    id          TEXT PRIMARY KEY,
    chapter_id  INTEGER NOT NULL REFERENCES chapters (id) ON DELETE CASCADE,
    uploaded_by TEXT NOT NULL REFERENCES users (id),
    uploaded_at TEXT NOT NULL
);

CREATE TABLE lesson_subscriptions (
    user_id       TEXT NOT NULL REFERENCES users (id) ON DELETE CASCADE,
    lesson_id     INTEGER NOT NULL REFERENCES lessons (id) ON DELETE CASCADE,
    subscribed_at TEXT NOT NULL,
    completed_at  TEXT,
    PRIMARY KEY (user_id, lesson_id)
);

CREATE TABLE chapter_completions (
    user_id      TEXT NOT NULL REFERENCES users (id) ON DELETE CASCADE,
    chapter_id   INTEGER NOT NULL REFERENCES chapters (id) ON DELETE CASCADE,
    completed_at TEXT NOT NULL,
    PRIMARY KEY (user_id, chapter_id)
);

CREATE INDEX idx_lesson_subscriptions_user_id ON lesson_subscriptions (user_id);
CREATE INDEX idx_chapter_completions_user_id ON chapter_completions (user_id);
CREATE INDEX idx_images_chapter_id ON images (chapter_id);

-- +goose Down
DROP INDEX IF EXISTS idx_images_chapter_id;
DROP INDEX IF EXISTS idx_chapter_completions_user_id;
DROP INDEX IF EXISTS idx_lesson_subscriptions_user_id;
DROP TABLE chapter_completions;
DROP TABLE lesson_subscriptions;
DROP TABLE images;
DROP TABLE lesson_tags;
DROP TABLE tags;
DROP TABLE chapters;
DROP TABLE lessons;
DROP TABLE personal_access_tokens;
DROP TABLE sessions;
DROP TABLE users;
