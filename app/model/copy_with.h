#pragma once
// The one rule of every copyWith: a given value replaces the field, a missing one keeps it.

#include <optional>

namespace tarnwell::detail {

template <typename T>
void replaceIfGiven(T& field, const std::optional<T>& given) {
    if (given) field = *given;
}

template <typename T>
void replaceIfGiven(std::optional<T>& field, const std::optional<T>& given) {
    if (given) field = given;
}

}  // namespace tarnwell::detail
