#pragma once

#include <QString>

#include <vector>

namespace tarnwell {

// A random (version 4) UUID in lower-case hyphenated form.
QString uuidV4();
// The same form written into the 36 units at `out`, for texts made in place.
void writeUuidV4(char16_t* out);

// Random (version 4) UUIDs for many rows written in one go, handed out in ascending order: each row
// then adds to the end of every index on its id, where ids in random order would change pages all
// over the index, more of them than the engine's page cache holds. Each is as random as uuidV4's;
// only the order they are handed out in is chosen.
class AscendingUuidsV4 {
public:
    explicit AscendingUuidsV4(qsizetype count);
    // The next one, written as writeUuidV4 writes; a fresh random one once `count` are used.
    void writeNext(char16_t* out);
    QString next();

private:
    // The bytes as two big-endian numbers, which order as the texts do.
    struct Id {
        quint64 high;
        quint64 low;
        friend bool operator<(const Id& a, const Id& b) { return a.high != b.high ? a.high < b.high : a.low < b.low; }
    };
    std::vector<Id> ids_;
    size_t next_ = 0;
};

}  // namespace tarnwell
