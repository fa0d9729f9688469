#pragma once
// The deletions a transfer carries: what each one names, and the list a payload holds them in.

#include "app/core/json.h"
#include "app/core/timestamp.h"
#include "app/db/compact_row.h"
#include "app/db/version_vector.h"

#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>

#include <initializer_list>
#include <iterator>

namespace tarnwell {

struct TransferTombstone {
    QString table;
    QString originId;
    RevisionStamp stamp;
    Timestamp deletedAt;

    OrderedJson toJson() const;
    static TransferTombstone fromJson(const OrderedJson& json);
    friend bool operator==(const TransferTombstone&, const TransferTombstone&) = default;
};

// Tombstones in 40 bytes each instead of a TransferTombstone's 96, with the few tables and authors
// they name held once, in blocks that never move: a file may carry tens of thousands of them, and a
// list that doubles holds its old copy beside the new one. Read as TransferTombstone values; a list
// written through its iterators holds them as such from then on. Copies share their data until
// one of them changes.
class TransferTombstones {
public:
    class const_iterator {
    public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = TransferTombstone;
        using difference_type = std::ptrdiff_t;
        using pointer = void;
        using reference = TransferTombstone;
        const_iterator() = default;
        TransferTombstone operator*() const { return list_->at(at_); }
        const_iterator& operator++() {
            ++at_;
            return *this;
        }
        const_iterator operator++(int) { return const_iterator(list_, at_++); }
        friend bool operator==(const const_iterator& a, const const_iterator& b) { return a.at_ == b.at_; }

    private:
        friend class TransferTombstones;
        const_iterator(const TransferTombstones* list, qsizetype at) : list_(list), at_(at) {}
        const TransferTombstones* list_ = nullptr;
        qsizetype at_ = 0;
    };
    using iterator = QList<TransferTombstone>::iterator;
    using value_type = TransferTombstone;

    TransferTombstones() = default;
    TransferTombstones(std::initializer_list<TransferTombstone> tombstones);

    qsizetype size() const { return plain_ ? unpacked_.size() : count_; }
    bool isEmpty() const { return size() == 0; }
    TransferTombstone at(qsizetype at) const;
    TransferTombstone operator[](qsizetype at) const { return this->at(at); }
    TransferTombstone first() const { return at(0); }
    void append(const TransferTombstone& tombstone);
    TransferTombstones& operator<<(const TransferTombstone& tombstone) {
        append(tombstone);
        return *this;
    }

    const_iterator begin() const { return {this, 0}; }
    const_iterator end() const { return {this, size()}; }
    const_iterator cbegin() const { return begin(); }
    const_iterator cend() const { return end(); }
    iterator begin() { return unpack().begin(); }
    iterator end() { return unpack().end(); }

    friend bool operator==(const TransferTombstones& a, const TransferTombstones& b);
    friend bool operator==(const TransferTombstones& a, const QList<TransferTombstone>& b);

private:
    struct Packed {
        CompactValue originId;
        qint64 counter = 0;
        qint64 deletedAtMicroseconds = 0;
        quint32 author = 0;  // in texts_
        quint32 table : 31 = 0;  // in texts_
        quint32 deletedAtUtc : 1 = 0;
    };
    static_assert(sizeof(Packed) == 40);
    static constexpr qsizetype kBlockTombstones = 1024;

    quint32 textIndex(const QString& text, quint32 last);
    QList<TransferTombstone>& unpack();

    QList<QList<Packed>> blocks_;  // each of kBlockTombstones, the last one filling
    qsizetype count_ = 0;
    QStringList texts_;  // the tables and authors named, each once
    QHash<QString, quint32> textIndexes_;
    quint32 lastTable_ = 0;
    quint32 lastAuthor_ = 0;
    bool plain_ = false;  // whether they are held as unpacked_, and blocks_ is empty
    QList<TransferTombstone> unpacked_;
};

}  // namespace tarnwell

Q_DECLARE_TYPEINFO(tarnwell::TransferTombstone, Q_RELOCATABLE_TYPE);
