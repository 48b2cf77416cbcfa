#pragma once

#include <QString>

// Why a phone frame did not decode, and where: `key` is the path of the
// offending key ("t", "cols", "items[2].id"), empty for the message itself.
struct PhoneFrameError {
    enum class Kind {
        keyNotFound,   // a required key is missing
        valueNotFound, // a required key holds null
        typeMismatch,  // a key holds the wrong JSON type (or the message is no object)
        dataCorrupted, // not JSON, an unknown kind, or an identifier that does not parse
    };

    Kind kind = Kind::dataCorrupted;
    QString key;
    QString description;

    bool operator==(const PhoneFrameError&) const = default;
};
