#pragma once
// Small text and time helpers shared by the screens.

#include <QDateTime>
#include <QString>
#include <QVariant>

#include <optional>
#include <ranges>

namespace tarnwell {

// "HH:mm", 24-hour and zero-padded.
QString formatHourMinute(const QDateTime& time);

inline constexpr int kCompactTextLimit = 400;
// The text trimmed with every run of white space made one blank; cut to 400 characters and "…".
QString compactText(const QVariant& value);

// The first value whose name() is exactly the text; none otherwise.
template <class Values>
auto enumByName(const Values& values, const QString& text) -> std::optional<std::ranges::range_value_t<Values>> {
    for (const auto& value : values)
        if (name(value) == text) return value;
    return std::nullopt;
}

QDateTime dateTimeFromMillis(qint64 millisecondsSinceEpoch);

}  // namespace tarnwell
