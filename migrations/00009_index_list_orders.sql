-- +goose Up
-- Lists of every lesson, user or token are written into their answers as
-- their rows are read. Without an index in a list's order SQLite sorts the
-- whole list first, on each connection that answers one; with it the rows
-- come in order, one at a time.

-- The administrator's overview of every lesson reads all its columns but the
-- prolog. In a table row the prolog comes before them, and SQLite reaches a
-- column after a long text only through the text's overflow pages: every
-- prolog would pass through the connection's page cache for a page that shows
-- none. This index holds those columns in the overview's order, so the
-- overview reads the index alone, never a lesson's row.
CREATE INDEX idx_lessons_overview ON lessons (created_at, id, title, is_public, is_published, chapter_order,
                                              last_edited_by, last_edited_at);

-- Everyone by display name, for the user administration and the API's list.
CREATE INDEX idx_users_display_name ON users (display_name);

-- A user's tokens newest first; it also finds them by user, which the index
-- on the user alone did.
CREATE INDEX idx_personal_access_tokens_user_created ON personal_access_tokens (user_id, created_at, id);
DROP INDEX idx_personal_access_tokens_user_id;

-- +goose Down
CREATE INDEX idx_personal_access_tokens_user_id ON personal_access_tokens (user_id);
DROP INDEX IF EXISTS idx_personal_access_tokens_user_created;
DROP INDEX IF EXISTS idx_users_display_name;
DROP INDEX IF EXISTS idx_lessons_overview;
