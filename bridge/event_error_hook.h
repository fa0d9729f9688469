#pragma once
// How an error that escapes a Qt event handler reaches the application library. The host owns
// the QApplication: its notify catches the error and hands it to the handler that the library
// installed on the application object (a property, so both binaries see the same slot).

#include <QCoreApplication>
#include <QEvent>
#include <QMetaEnum>
#include <QString>
#include <QVariant>

#include <cstdio>
#include <exception>

namespace tarnwell::bridge {

// description names what the toolkit was doing ("MouseButtonPress to QPushButton").
using EventErrorHandler = void (*)(std::exception_ptr error, const QString& description);

inline constexpr char kEventErrorHandlerProperty[] = "tarnwell_event_error_handler";

inline void setEventErrorHandler(QCoreApplication* application, EventErrorHandler handler) {
    application->setProperty(kEventErrorHandlerProperty, QVariant::fromValue(reinterpret_cast<quintptr>(handler)));
}

inline EventErrorHandler eventErrorHandler(const QCoreApplication* application) {
    return reinterpret_cast<EventErrorHandler>(application->property(kEventErrorHandlerProperty).value<quintptr>());
}

inline QString describeEvent(const QObject* receiver, const QEvent* event) {
    const QMetaEnum types = QMetaEnum::fromType<QEvent::Type>();
    const char* type = event ? types.valueToKey(event->type()) : nullptr;
    return QString::fromLatin1(type ? type : "event") + QStringLiteral(" to ") +
           QString::fromLatin1(receiver ? receiver->metaObject()->className() : "nothing");
}

// An application whose event delivery never lets an error end the program: the error goes to
// the installed handler, or to standard error before one is installed.
template <class Application>
class GuardedApplication : public Application {
public:
    using Application::Application;

    bool notify(QObject* receiver, QEvent* event) override {
        try {
            return Application::notify(receiver, event);
        } catch (...) {
            const QString description = describeEvent(receiver, event);
            if (const EventErrorHandler handler = eventErrorHandler(this)) {
                handler(std::current_exception(), description);
            } else {
                std::fprintf(stderr, "tarnwell: error while delivering %s\n", qPrintable(description));
            }
            return false;
        }
    }
};

}  // namespace tarnwell::bridge
