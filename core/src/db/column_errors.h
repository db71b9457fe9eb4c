#pragma once
// Strict column reads of the store files: the database layer's text for a
// column read with the wrong type, e.g.
// "Invalid column type Null at index: 1, name: json".

#include <sqlite3.h>

#include <expected>
#include <string>

#include "db/database.h"

namespace kestrova {

inline std::string column_type_error(const Statement& st, int col, const char* name) {
    const char* type = "Null";
    switch (st.column_type(col)) {
        case SQLITE_INTEGER: type = "Integer"; break;
        case SQLITE_FLOAT: type = "Real"; break;
        case SQLITE_TEXT: type = "Text"; break;
        case SQLITE_BLOB: type = "Blob"; break;
    }
    return std::string("Invalid column type ") + type + " at index: " + std::to_string(col) + ", name: " + name;
}

// A TEXT column's value, or the wrong-type text.
inline std::expected<std::string, std::string> text_column(const Statement& st, int col, const char* name) {
    if (st.column_type(col) != SQLITE_TEXT) return std::unexpected(column_type_error(st, col, name));
    return st.text(col);
}

}  // namespace kestrova
