#pragma once
// Groups of zones. A group is a named set of zones with common settings; only the
// groups in the instrument's active set respond to notes.
//
// Foundation state: groups exist with their record and defaults so that a new
// instrument holds its "Default Group"; zones, cells and zone picking arrive with the
// group and zone model.

#include "Records.h"

#include <memory>
#include <string>
#include <vector>

class KInstrument;

class KZone
{
public:
    KZoneRecord record {};
};

class KGroup
{
public:
    explicit KGroup (std::string groupName);

    // The record of a new group: everything zero but the fields below.
    static KGroupRecord defaultRecord();

    KGroupRecord record;
    std::string name;
    std::vector<std::unique_ptr<KZone>> zones;
    int32_t rrIndex = 0;
    int32_t stackIndex = 0;
};
