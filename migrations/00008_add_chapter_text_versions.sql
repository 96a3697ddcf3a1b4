-- +goose Up
-- A number that names a chapter's text as it stands, new at every change of
-- the text: whoever keeps something made from a text (its rendered page) can
-- know it again without reading the text, which may be many MiB. Numbers are
-- never given twice (AUTOINCREMENT), and triggers keep them whoever writes the
-- row, so no writer can leave a number naming an older text. A table of its
-- own, so that reading it never walks a large body's overflow pages.
CREATE TABLE chapter_text_versions (
    version    INTEGER PRIMARY KEY AUTOINCREMENT,
    chapter_id INTEGER NOT NULL UNIQUE REFERENCES chapters (id) ON DELETE CASCADE
);

INSERT INTO chapter_text_versions (chapter_id) SELECT id FROM chapters ORDER BY id;

-- +goose StatementBegin
CREATE TRIGGER chapter_text_versions_new AFTER INSERT ON chapters BEGIN
    INSERT INTO chapter_text_versions (chapter_id) VALUES (NEW.id);
END;
-- +goose StatementEnd

-- +goose StatementBegin
CREATE TRIGGER chapter_text_versions_changed AFTER UPDATE OF id, body ON chapters
WHEN NEW.body IS NOT OLD.body OR NEW.id IS NOT OLD.id BEGIN
    DELETE FROM chapter_text_versions WHERE chapter_id = OLD.id;
    INSERT INTO chapter_text_versions (chapter_id) VALUES (NEW.id);
END;
-- +goose StatementEnd

-- +goose Down
DROP TRIGGER IF EXISTS chapter_text_versions_changed;
DROP TRIGGER IF EXISTS chapter_text_versions_new;
DROP TABLE chapter_text_versions;
