-- +goose Up
-- SQLite cannot drop NOT NULL in place, so the table is rebuilt with its ids.
CREATE TABLE voucher_codes_new (
    id         INTEGER PRIMARY KEY AUTOINCREMENT,
    lesson_id  INTEGER NOT NULL REFERENCES lessons (id) ON DELETE CASCADE,
    code_hash  TEXT NOT NULL UNIQUE,
    created_by TEXT NOT NULL REFERENCES users (id),
    created_at TEXT NOT NULL,
    expires_at TEXT,
    revoked_at TEXT,
    code       TEXT
);

INSERT INTO voucher_codes_new (id, lesson_id, code_hash, created_by, created_at, expires_at, revoked_at, code)
SELECT id, lesson_id, code_hash, created_by, created_at, expires_at, revoked_at, code FROM voucher_codes;

DROP INDEX IF EXISTS idx_voucher_codes_lesson_id;
DROP TABLE voucher_codes;
ALTER TABLE voucher_codes_new RENAME TO voucher_codes;
CREATE INDEX idx_voucher_codes_lesson_id ON voucher_codes (lesson_id);

-- +goose Down
-- Vouchers that never expire cannot be kept under NOT NULL and are dropped.
CREATE TABLE voucher_codes_old (
    id         INTEGER PRIMARY KEY AUTOINCREMENT,
    lesson_id  INTEGER NOT NULL REFERENCES lessons (id) ON DELETE CASCADE,
    code_hash  TEXT NOT NULL UNIQUE,
    created_by TEXT NOT NULL REFERENCES users (id),
    created_at TEXT NOT NULL,
    expires_at TEXT NOT NULL,
    revoked_at TEXT,
    code       TEXT
);

INSERT INTO voucher_codes_old (id, lesson_id, code_hash, created_by, created_at, expires_at, revoked_at, code)
SELECT id, lesson_id, code_hash, created_by, created_at, expires_at, revoked_at, code FROM voucher_codes
WHERE expires_at IS NOT NULL;

DROP INDEX IF EXISTS idx_voucher_codes_lesson_id;
DROP TABLE voucher_codes;
ALTER TABLE voucher_codes_old RENAME TO voucher_codes;
CREATE INDEX idx_voucher_codes_lesson_id ON voucher_codes (lesson_id);
