#pragma once

#include <string>
#include <utility>
#include <vector>

// Plain records the radio endpoint takes from, or hands to, the host. Every member starts at a
// safe value: pointers null, lists empty, enum values at their first member, and every "not
// stated" member at -1. Pointers are not owned by the records.

// One radio as service discovery advertises it. A tri-state is -1 (not stated), 0 (false) or
// positive (true); a negative enum or value member is not stated either.
struct RadioPropertiesStruct {
    int radioId = 0;
    int type = 0;                                    // vesk::RadioType.
    std::vector<std::pair<int, int>> channelRanges;  // (first, second) per range.
    std::vector<int> channelSpacings;
    int channelSpacing = 0;
    int flag6 = -1;           // Tri-state.
    int region = -1;          // vesk::ItuRegion or negative.
    int rds = -1;             // vesk::RdsType or negative.
    int flag9 = -1;           // Tri-state.
    int flag10 = -1;          // Tri-state.
    int trafficService = -1;  // vesk::TrafficServiceType or negative.
    int flag12 = -1;          // Tri-state.
    int flag13 = -1;          // Tri-state.
    int value14 = -1;         // Negative: not stated.
};

struct RadioConfigurationStruct {
    std::vector<RadioPropertiesStruct> radios;  // In advertised order.
};

// The endpoint reads none of its members: its presence alone is sent, as empty HD Radio data.
struct HdRadioDataStruct {};

struct RdsDataStruct {
    std::vector<int> values1;
    int value2 = 0;
    std::string text4;
    int value5 = 0;
    std::string text6;
    std::string text7;
    int value3 = 0;
    bool flag8 = false;
    bool flag9 = false;
};

struct StationMetaDataStruct {
    int value1 = 0;
    int value2 = 0;
    const RdsDataStruct* rds = nullptr;          // Not sent when null.
    const HdRadioDataStruct* hdRadio = nullptr;  // Not sent when null.
};

struct StationInfoStruct {
    int type = 0;  // vesk::RadioType.
    int channel = 0;
    int subchannel = 0;
    const StationMetaDataStruct* metaData = nullptr;  // Not sent when null.
};

struct StationPresetStruct {
    int type = 0;  // vesk::RadioType.
    int channel = 0;
    int subchannel = 0;
};

struct StationPresetListStruct {
    std::string name;  // Sent also when empty.
    std::vector<int> restrictedStationTypes;
    std::vector<StationPresetStruct> presets;
};

// Filled by the host when the phone opens the radio channel.
struct RadioStateStruct {
    bool flag1 = false;
    int flag2 = -1;  // Negative: not sent; otherwise sent as (flag2 == 1).
    int activeRadioId = 0;
    StationInfoStruct currentStation;
    std::vector<StationInfoStruct> stations;
    std::vector<StationPresetListStruct> presetLists;
};

struct TrafficIncidentStruct {
    int value1 = 0;
    int value3 = 0;
    double latitude = 0.0;
    double longitude = 0.0;
};
