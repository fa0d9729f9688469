/*
 * Turns a tool call written by a model into a checked handler run and a result that can be sent
 * back as text. Preparation asks each tool set in turn for its tools and registers them with a
 * dispatcher. Dispatch then looks the tool up, parses and repairs its arguments, checks them
 * against the tool's schema and awaits the handler with a session narrowed to that tool's set.
 * Session copies share their usage totals, so budgets hold across a whole run and not per call.
 * Exceptions thrown by a handler come back as error results the model can read.
 */
#include "app/llm/agent/agent_tools.h"

#include "app/llm/agent/json_repairs.h"
#include "app/llm/agent/tool_argument_text.h"
#include "app/logging/logger.h"

#include <QElapsedTimer>

#include <cmath>
#include <limits>

namespace tarnwell {

namespace {

// Model-written arguments are copied and written back; deeper nesting is refused.
constexpr int kMaxArgumentDepth = 64;

QString quoted(const QString& text) { return u'"' + text + u'"'; }

// The first candidate that parses decides, even when it is not an object: the text [1] parses as a
// list, so the result is none and later candidates are not tried. Only a parse failure, which
// includes nesting deeper than kMaxArgumentDepth, moves on to the next one.
std::optional<OrderedJson> firstObject(const QStringList& candidates) {
    for (const QString& candidate : candidates) {
        OrderedJson value;
        try {
            value = parseJson(toUtf8(candidate), kMaxArgumentDepth);
        } catch (const std::exception&) {
            continue;
        }
        if (value.is_object()) return value;
        return std::nullopt;
    }
    return std::nullopt;
}

// Blank text counts as a call without arguments and gives an empty object. The text as written is
// tried before the repaired one, so the repairs cannot alter arguments that already parse. A null
// keys skips the key quote repair, which needs the property names.
std::optional<OrderedJson> parseArgumentText(const QString& text, const QStringList* keys) {
    if (text.trimmed().isEmpty()) return OrderedJson::object();
    QString repaired = stripJsonComments(text);
    if (keys) repaired = repairJsonKeyQuotes(repaired, *keys);
    return firstObject({text, joinSplitStringLines(repaired)});
}

std::optional<double> finiteNumber(const OrderedJson& value) {
    double number = 0;
    if (value.is_number()) {
        number = value.get<double>();
    } else if (value.is_string()) {
        bool ok = false;
        number = fromUtf8(value.get<std::string>()).trimmed().toDouble(&ok);
        if (!ok) return std::nullopt;
    } else {
        return std::nullopt;
    }
    if (!std::isfinite(number)) return std::nullopt;
    return number;
}

// Gives 5 for 5.0 and 7 for "7", but none for 2.5 or "abc".
std::optional<OrderedJson> wholeNumber(const OrderedJson& value) {
    if (value.is_number_integer()) {
        qint64 whole = value.get<qint64>();
        // An unsigned value above the signed range would turn negative in the conversion. Pinning
        // it to the largest qint64 keeps it large, so a schema maximum still pulls it down to that
        // maximum.
        if (value.is_number_unsigned() && value.get<quint64>() > quint64(std::numeric_limits<qint64>::max()))
            whole = std::numeric_limits<qint64>::max();
        return whole;
    }
    const auto number = finiteNumber(value);
    if (!number || std::trunc(*number) != *number) return std::nullopt;
    // Past this a double no longer holds every whole number; bounding happens below.
    constexpr double kLimit = 9.0e18;
    // Casting a double outside the qint64 range is undefined, so such values are refused before
    // the cast.
    if (std::fabs(*number) > kLimit) return std::nullopt;
    return static_cast<qint64>(*number);
}

// Out-of-range numbers are moved to the nearest bound, not refused: with minimum 1 and maximum 20,
// 50 becomes 20 and 0 becomes 1. A bound that is missing or not a number does not limit anything.
OrderedJson bounded(OrderedJson value, const OrderedJson& property) {
    const auto bound = [&](const char* key) -> std::optional<double> {
        const auto found = property.find(key);
        if (found == property.end() || !found->is_number()) return std::nullopt;
        return found->get<double>();
    };
    const auto minimum = bound("minimum");
    const auto maximum = bound("maximum");
    // Whole numbers take their own path so that the result stays an integer in the JSON and does
    // not become a double.
    if (value.is_number_integer()) {
        const qint64 whole = value.get<qint64>();
        if (minimum && double(whole) < std::trunc(*minimum)) return static_cast<qint64>(std::trunc(*minimum));
        if (maximum && double(whole) > std::trunc(*maximum)) return static_cast<qint64>(std::trunc(*maximum));
        return value;
    }
    const double number = value.get<double>();
    if (minimum && number < *minimum) return *minimum;
    if (maximum && number > *maximum) return *maximum;
    return value;
}

// The converted value, or none with the kind for the refusal.
std::variant<OrderedJson, QString> convert(const OrderedJson& value, const OrderedJson& property) {
    // A missing type, or one that is not a single string, is treated as empty. It then matches no
    // case below and the value passes through unchanged, as it does for a type not listed here.
    const auto typeFound = property.find("type");
    const std::string type = typeFound != property.end() && typeFound->is_string() ? typeFound->get<std::string>() : "";
    if (type == "integer") {
        if (auto whole = wholeNumber(value)) return bounded(*whole, property);
        return QStringLiteral("a whole number");
    }
    if (type == "number") {
        if (value.is_number_integer()) return bounded(value, property);
        if (auto number = finiteNumber(value)) return bounded(*number, property);
        return QStringLiteral("a number");
    }
    if (type == "boolean") {
        if (value.is_boolean()) return value;
        // Models may send booleans as text, so exactly "true" and "false" are converted. Other
        // spellings and numbers such as 1 are refused.
        if (value == "true") return true;
        if (value == "false") return false;
        return QStringLiteral("true or false");
    }
    if (type == "array") {
        // Only the outer list is checked; its items go to the handler as the model wrote them.
        if (value.is_array()) return value;
        return QStringLiteral("a list");
    }
    if (type == "string") {
        if (value.is_string()) return value;
        return QStringLiteral("text");
    }
    return value;
}

}  // namespace

// The base class is initialised before the members, so the message is built from source before
// source is moved into source_.
ToolBudgetExceeded::ToolBudgetExceeded(QString source, qint64 budget)
    : Error(QStringLiteral("The tool budget of %1 (%2) is used up.").arg(source).arg(budget)),
      source_(std::move(source)),
      budget_(budget) {}

ToolCapabilityRefused::ToolCapabilityRefused(QString capability)
    : Error(QStringLiteral("The capability %1 is not granted.").arg(capability)), capability_(std::move(capability)) {}

// The target, result ids, usage and bindings sit behind shared pointers, so copies of a session
// work on the same state. Budgets depend on this: what one call charges has to be visible to the
// next.
ToolSession::ToolSession(CancelToken cancel, std::any target)
    : cancel_(std::move(cancel)),
      target_(std::make_shared<std::any>(std::move(target))),
      resultIds_(std::make_shared<ToolResultIds>()),
      usage_(std::make_shared<QHash<QString, qint64>>()),
      bindings_(std::make_shared<QHash<const void*, std::shared_ptr<void>>>()) {}

// The copy gets its own grants, budget and source, while the usage table stays shared with the
// session it came from. The caller's session is left unchanged.
ToolSession ToolSession::forCall(const ToolSession& session, ToolPermissions permissions,
                                 std::optional<qint64> budget, QString source) {
    ToolSession call = session;
    call.grants_ = std::move(permissions);
    call.sourceBudget_ = budget;
    call.source_ = std::move(source);
    return call;
}

// The check comes before the write, so a refused charge costs nothing: with a budget of 1000 and
// 900 used, charging 200 throws and leaves 900, and a later charge of 100 still fits. Totals are
// kept by source name, so sets with the same label draw on one total. Without a budget the usage
// is still counted.
void ToolSession::charge(qint64 amount) const {
    if (!source_) throw ToolBudgetExceeded(QStringLiteral("none"), 0);
    const qint64 used = usage_->value(*source_, 0);
    if (sourceBudget_ && used + amount > *sourceBudget_) throw ToolBudgetExceeded(*source_, *sourceBudget_);
    usage_->insert(*source_, used + amount);
}

// A null set counts as not usable, and the catalogue lookup runs only for a set that is enabled.
bool articleToolsUsable(const ToolSet* articles, const AiSettings& settings, const CatalogueLookup& lookup) {
    return articles && articles->enabled() && articles->supports(lookup(settings.providerId, settings.model));
}

// Meant to be called from within a handler: dispatch catches the exception and answers the model
// with a refusal.
void requireToolCapability(bool allowed, const QString& capability) {
    if (!allowed) throw ToolCapabilityRefused(capability);
}

// Adding a name again replaces the tool and its set but keeps the name's first place in names_, so
// the list shown to the model has no duplicates.
void ToolDispatcher::add(const AgentTool& tool, std::shared_ptr<ToolSet> set) {
    if (!tools_.contains(tool.name)) names_ << tool.name;
    tools_.insert(tool.name, tool);
    sets_.insert(tool.name, std::move(set));
}

// The pointer leads into tools_ and is null for an unknown name; dispatch copies the tool before
// it awaits anything.
const AgentTool* ToolDispatcher::tool(const QString& name) const {
    const auto found = tools_.constFind(name);
    return found == tools_.constEnd() ? nullptr : &*found;
}

QCoro::Task<ToolResult> ToolDispatcher::dispatch(QString name, ToolArguments arguments, ToolSession session) const {
    QElapsedTimer stopwatch;
    stopwatch.start();
    // Nothing of the dispatcher is read after the handler: a run that gave up on a call may be gone.
    const AgentTool* found = tool(name);
    const bool known = found != nullptr;
    // Each return below goes through here, so every outcome is logged and the ids of a success are
    // recorded. The log gets sizes, not contents, and a name that matches no tool is logged as
    // "unknown" because the model made it up.
    const auto finish = [&](ToolResult result) {
        if (const auto* success = std::get_if<ToolSuccess>(&result)) session.addResultIds(success->ids);
        logDebug(QStringLiteral("[tool] call"),
                 {IdLogField(QStringLiteral("name"), known ? name : QStringLiteral("unknown")),
                  IntLogField(QStringLiteral("argChars"), toolArgumentsText(arguments).size()),
                  IntLogField(QStringLiteral("resultChars"), toolResultText(result).size()),
                  BoolLogField(QStringLiteral("ok"), std::holds_alternative<ToolSuccess>(result)),
                  DurationLogField(QStringLiteral("ms"), std::chrono::milliseconds(stopwatch.elapsed()))});
        return result;
    };
    if (!known) {
        co_return finish(ToolError{QStringLiteral("There is no tool named %1. The tools are: %2.")
                                       .arg(quotedArgument(name), names_.join(QStringLiteral(", "))),
                                   std::nullopt});
    }
    // Copies: a later add() must not move what this call reads.
    const AgentTool tool = *found;
    const std::shared_ptr<ToolSet> set = sets_.value(name);
    // The schema's property names tell the key quote repair which keys to look for.
    QStringList propertyNames;
    const auto properties = tool.inputSchema.find("properties");
    if (properties != tool.inputSchema.end() && properties->is_object())
        for (const auto& [key, value] : properties->items()) propertyNames << fromUtf8(key);
    const auto parsed = toolArgumentsFor(arguments, propertyNames);
    if (!parsed) {
        co_return finish(ToolError{QStringLiteral("The arguments are not a JSON object."),
                                   QStringLiteral("Send the arguments as one flat JSON object.")});
    }
    auto checked = validateToolArguments(*parsed, tool.inputSchema);
    if (auto* refusal = std::get_if<ToolError>(&checked)) co_return finish(*refusal);
    // Rights are denied by default: a tool without a set, or a set that states no permissions,
    // runs with none. The set's label becomes the source its charges are counted under.
    const ToolSession call =
        ToolSession::forCall(session, set ? set->permissions().value_or(ToolPermissions::none()) : ToolPermissions::none(),
                             set ? set->budget() : std::nullopt, set ? set->label() : QStringLiteral("none"));
    std::exception_ptr thrown;
    std::optional<ToolResult> result;
    try {
        result = co_await tool.handler(std::get<OrderedJson>(std::move(checked)), call);
    } catch (...) {
        // Keeping the exception lets the code below sort it by type and also hand it to the log
        // field that records its kind.
        thrown = std::current_exception();
    }
    if (!thrown) co_return finish(std::move(*result));
    try {
        std::rethrow_exception(thrown);
    } catch (const ToolBudgetExceeded& e) {
        logWarn(QStringLiteral("[tool] budget used up"),
                {IdLogField(QStringLiteral("name"), name), IdLogField(QStringLiteral("provider"), e.source()),
                 IntLogField(QStringLiteral("budget"), e.budget())});
        co_return finish(ToolError{QStringLiteral("This run has used up what it may read from this source."),
                                   QStringLiteral("Answer with what you have.")});
    } catch (const ToolCapabilityRefused& e) {
        logWarn(QStringLiteral("[tool] refused"),
                {IdLogField(QStringLiteral("name"), name),
                 IdLogField(QStringLiteral("provider"), set ? set->label() : QStringLiteral("none")),
                 IdLogField(QStringLiteral("capability"), e.capability())});
        co_return finish(ToolError{QStringLiteral("The tool %1 is not allowed to do that.").arg(name), std::nullopt});
    } catch (...) {
        logWarn(QStringLiteral("[tool] failed"),
                {IdLogField(QStringLiteral("name"), name), TypeLogField(QStringLiteral("kind"), thrown)});
        // The model learns only that the tool failed; the exception's own message is not passed
        // on.
        co_return finish(ToolError{QStringLiteral("The tool %1 failed.").arg(name),
                                   QStringLiteral("Try different arguments, or answer without it.")});
    }
}

// Sets are handled one after another in the given order. A set that is not offered, refuses or
// throws in prepare is listed as unavailable with a reason, and the rest still get their turn.
QCoro::Task<PreparedTools> prepareTools(QList<std::shared_ptr<ToolSet>> sets, ToolSession session,
                                        std::function<bool(const ToolSet&)> offered) {
    PreparedTools prepared;
    for (const auto& set : sets) {
        const QString label = set->label();
        if (!offered(*set)) {
            prepared.unavailable.emplace_back(label, QStringLiteral("model"));
            continue;
        }
        // Starting as a refusal means that an exception swallowed below leaves "failed" in place,
        // and the set is then listed like any other refusal.
        ToolSetPreparation answer = ProjectRefused{QStringLiteral("failed")};
        try {
            answer = co_await set->prepare(session);
        } catch (...) {
            logWarn(QStringLiteral("[agent] provider failed to prepare"),
                    {IdLogField(QStringLiteral("provider"), label),
                     TypeLogField(QStringLiteral("kind"), std::current_exception())});
        }
        if (const auto* refused = std::get_if<ProjectRefused>(&answer)) {
            prepared.unavailable.emplace_back(label, refused->reason);
            continue;
        }
        // This await stands outside the try, so an exception from tools() ends the whole
        // preparation and reaches the caller.
        const QList<AgentTool> tools = co_await set->tools(session);
        for (const AgentTool& tool : tools) {
            prepared.tools << tool;
            prepared.dispatcher->add(tool, set);
        }
    }
    co_return prepared;
}

// A success is its bare payload; an error becomes an object such as {"error":"The tool x
// failed.","hint":"..."}, with the hint key left out when there is none.
QString toolResultText(const ToolResult& result) {
    if (const auto* success = std::get_if<ToolSuccess>(&result)) return fromUtf8(compactJson(success->payload));
    const auto& error = std::get<ToolError>(result);
    OrderedJson object{{"error", toUtf8(error.message)}};
    if (error.hint) object["hint"] = toUtf8(*error.hint);
    return fromUtf8(compactJson(object));
}

// Text arguments are returned untouched, so the length dispatch logs is that of what the model
// wrote, before any repair.
QString toolArgumentsText(const ToolArguments& arguments) {
    if (const auto* text = std::get_if<QString>(&arguments)) return *text;
    return fromUtf8(compactJson(std::get<OrderedJson>(arguments)));
}

std::optional<OrderedJson> parseToolArguments(const QString& text) { return parseArgumentText(text, nullptr); }

// Arguments that arrive already parsed get no repair and only have to be an object.
std::optional<OrderedJson> toolArgumentsFor(const ToolArguments& arguments, const QStringList& propertyNames) {
    if (const auto* text = std::get_if<QString>(&arguments)) return parseArgumentText(*text, &propertyNames);
    const auto& map = std::get<OrderedJson>(arguments);
    if (map.is_object()) return map;
    return std::nullopt;
}

// Builds a new object from the schema's properties, so arguments the schema does not name are
// dropped. The first problem found ends the check, and the model is told about that one only.
std::variant<OrderedJson, ToolError> validateToolArguments(const OrderedJson& arguments, const OrderedJson& schema) {
    // An explicit null counts as absent: it fails a required argument and drops an optional one.
    const auto present = [&](const std::string& key) {
        const auto found = arguments.find(key);
        return found != arguments.end() && !found->is_null();
    };
    const auto required = schema.find("required");
    if (required != schema.end() && required->is_array()) {
        for (const auto& key : *required) {
            if (!key.is_string() || present(key.get<std::string>())) continue;
            const QString name = quoted(fromUtf8(key.get<std::string>()));
            return ToolError{QStringLiteral("The argument %1 is required.").arg(name),
                             QStringLiteral("Call again with %1 set.").arg(name)};
        }
    }
    OrderedJson checked = OrderedJson::object();
    const auto properties = schema.find("properties");
    // A schema without properties gives an empty object, whatever the model sent.
    if (properties == schema.end() || !properties->is_object()) return checked;
    for (const auto& [key, property] : properties->items()) {
        if (!present(key)) continue;
        // A property whose schema is not an object, such as a plain true, sets no rules, so its
        // value is kept as it is.
        auto converted = convert(arguments.at(key), property.is_object() ? property : OrderedJson::object());
        if (const auto* kind = std::get_if<QString>(&converted)) {
            return ToolError{QStringLiteral("The argument %1 must be %2.").arg(quoted(fromUtf8(key)), *kind),
                             std::nullopt};
        }
        checked[key] = std::get<OrderedJson>(std::move(converted));
    }
    return checked;
}

}  // namespace tarnwell
