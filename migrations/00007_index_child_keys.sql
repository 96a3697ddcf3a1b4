-- +goose Up
-- SQLite does not index a foreign key's child column by itself: without these
-- every look-up by lesson, chapter or user, and every cascade or check that a
-- parent delete makes, reads the whole child table.
CREATE INDEX idx_sessions_user_id ON sessions (user_id);
CREATE INDEX idx_personal_access_tokens_user_id ON personal_access_tokens (user_id);
CREATE INDEX idx_lessons_last_edited_by ON lessons (last_edited_by);
CREATE INDEX idx_chapters_lesson_id ON chapters (lesson_id);
CREATE INDEX idx_chapters_last_edited_by ON chapters (last_edited_by);
CREATE INDEX idx_lesson_tags_tag_id ON lesson_tags (tag_id);
CREATE INDEX idx_images_uploaded_by ON images (uploaded_by);
CREATE INDEX idx_lesson_subscriptions_lesson_id ON lesson_subscriptions (lesson_id);
CREATE INDEX idx_chapter_completions_chapter_id ON chapter_completions (chapter_id);
CREATE INDEX idx_voucher_codes_created_by ON voucher_codes (created_by);
CREATE INDEX idx_attachments_uploaded_by ON attachments (uploaded_by);
CREATE INDEX idx_lesson_mirrors_mirrored_by ON lesson_mirrors (mirrored_by);

-- +goose Down
DROP INDEX IF EXISTS idx_lesson_mirrors_mirrored_by;
DROP INDEX IF EXISTS idx_attachments_uploaded_by;
DROP INDEX IF EXISTS idx_voucher_codes_created_by;
DROP INDEX IF EXISTS idx_chapter_completions_chapter_id;
DROP INDEX IF EXISTS idx_lesson_subscriptions_lesson_id;
DROP INDEX IF EXISTS idx_images_uploaded_by;
DROP INDEX IF EXISTS idx_lesson_tags_tag_id;
DROP INDEX IF EXISTS idx_chapters_last_edited_by;
DROP INDEX IF EXISTS idx_chapters_lesson_id;
DROP INDEX IF EXISTS idx_lessons_last_edited_by;
DROP INDEX IF EXISTS idx_personal_access_tokens_user_id;
DROP INDEX IF EXISTS idx_sessions_user_id;
