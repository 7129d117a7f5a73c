#pragma once
// Every field of the three stored records by name, with its offset and type, so that
// descriptions (the kse-pack JSON) can set any field. The names are the records'
// member names; the offsets come from offsetof, so the tables follow Records.h.

#include "Records.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace kse
{

enum class FieldType { Int32, UInt32, Float32, UInt64, Bytes };

struct RecordField
{
    std::string_view name;
    size_t offset;
    size_t size;
    FieldType type;
};

std::span<const RecordField> instrumentRecordFields();
std::span<const RecordField> groupRecordFields();
std::span<const RecordField> zoneRecordFields();

// The field of that name, or nullptr.
const RecordField* findField (std::span<const RecordField> fields, std::string_view name);

std::string_view fieldTypeName (FieldType type);

} // namespace kse
