-- +goose Up
-- The administrator's overview of every lesson reads all its columns but the
-- prolog. In a table row the prolog comes before them, and SQLite reaches a
-- column after a long text only by reading the text's overflow pages: every
-- prolog would pass through each connection's page cache for a page that
-- shows none. This index holds those columns in the overview's order, so the
-- overview reads the index alone, never a lesson's row.
CREATE INDEX idx_lessons_overview ON lessons (created_at, id, title, is_public, is_published, chapter_order,
                                              last_edited_by, last_edited_at);

-- +goose Down
DROP INDEX IF EXISTS idx_lessons_overview;
