-- +goose Up
ALTER TABLE voucher_codes ADD COLUMN code TEXT;

-- +goose Down
ALTER TABLE voucher_codes DROP COLUMN code;
