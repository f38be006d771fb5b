#pragma once
// The statements of a company's writes that both stores run as they stand.
// Parameters are written $1, $2, ... in the order they first appear:
// PostgreSQL numbers them by their digits, SQLite by that order, so both
// bind the same values to the same places.
namespace velmora::cloud::company_sql {

// $1 company, $2 event id.
inline constexpr const char* kHeldEvent =
    "SELECT seq FROM events WHERE company = $1 AND event_id = $2";

// $1 company, $2 invoice id, $3 number, $4 customer id, $5 date, $6 customer
// name, $7 first, $8 last, $9 plate, $10 service type, $11 amount in cents,
// $12 payment method, $13 status, $14 estimate (0/1), $15 payload, $16 now.
inline constexpr const char* kStoreDocument = R"SQL(
        INSERT INTO documents (company, invoice_id, invoice_number, customer_id,
            invoice_date, customer_name, first_name, last_name, plate, service_type,
            amount_cents, payment_method, status, is_estimate, payload, created_at, updated_at)
        VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13, $14, $15, $16, $16)
        ON CONFLICT (company, invoice_id) DO UPDATE SET
            invoice_number = excluded.invoice_number, customer_id = excluded.customer_id,
            invoice_date = excluded.invoice_date, customer_name = excluded.customer_name,
            first_name = excluded.first_name, last_name = excluded.last_name,
            plate = excluded.plate, service_type = excluded.service_type,
            amount_cents = excluded.amount_cents, payment_method = excluded.payment_method,
            status = excluded.status, is_estimate = excluded.is_estimate,
            payload = excluded.payload, updated_at = excluded.updated_at)SQL";

// $1 company, $2 item id, $3 invoice id, $4 name, $5 payload, $6 now.
inline constexpr const char* kStoreItem = R"SQL(
        INSERT INTO items (company, item_id, invoice_id, name, payload, updated_at)
        VALUES ($1, $2, $3, $4, $5, $6)
        ON CONFLICT (company, item_id) DO UPDATE SET invoice_id = excluded.invoice_id,
            name = excluded.name, payload = excluded.payload,
            updated_at = excluded.updated_at)SQL";

// $1 company, $2 customer id, $3 payload, $4 now.
inline constexpr const char* kStoreCustomer = R"SQL(
        INSERT INTO customers (company, customer_id, payload, updated_at)
        VALUES ($1, $2, $3, $4)
        ON CONFLICT (company, customer_id) DO UPDATE SET payload = excluded.payload,
            updated_at = excluded.updated_at)SQL";

// $1 company, $2 vehicle id, $3 customer id, $4 payload, $5 now.
inline constexpr const char* kStoreVehicle = R"SQL(
        INSERT INTO vehicles (company, vehicle_id, customer_id, payload, updated_at)
        VALUES ($1, $2, $3, $4, $5)
        ON CONFLICT (company, vehicle_id) DO UPDATE SET customer_id = excluded.customer_id,
            payload = excluded.payload, updated_at = excluded.updated_at)SQL";

// Each: $1 company, $2 the id named.
inline constexpr const char* kRemoveDocumentItems =
    "DELETE FROM items WHERE company = $1 AND invoice_id = $2";
inline constexpr const char* kRemoveDocument =
    "DELETE FROM documents WHERE company = $1 AND invoice_id = $2";
inline constexpr const char* kRemoveItem = "DELETE FROM items WHERE company = $1 AND item_id = $2";
inline constexpr const char* kRemoveCustomerVehicles =
    "DELETE FROM vehicles WHERE company = $1 AND customer_id = $2";
inline constexpr const char* kRemoveCustomer =
    "DELETE FROM customers WHERE company = $1 AND customer_id = $2";

}  // namespace velmora::cloud::company_sql
