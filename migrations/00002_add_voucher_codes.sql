-- +goose Up
CREATE TABLE voucher_codes (
    id         INTEGER PRIMARY KEY AUTOINCREMENT,
    lesson_id  INTEGER NOT NULL REFERENCES lessons (id) ON DELETE CASCADE,
    code_hash  TEXT NOT NULL UNIQUE,
    created_by TEXT NOT NULL REFERENCES users (id),
    created_at TEXT NOT NULL,
    expires_at TEXT NOT NULL,
    revoked_at TEXT
);

CREATE INDEX idx_voucher_codes_lesson_id ON voucher_codes (lesson_id);

-- +goose Down
DROP INDEX IF EXISTS idx_voucher_codes_lesson_id;
DROP TABLE voucher_codes;
