/*
 * Installs, once per process, a filter on GLib's shared session-bus connection that keeps the
 * Secret Service from being started through it. The GIO, GObject and GLib functions it needs are
 * looked up at run time with dlopen and dlsym, so nothing links against GLib, and a missing
 * library or symbol leaves the filter uninstalled. install() resolves the functions and adds
 * filter() with a static instance as its data. GLib then runs filter() for every message on that
 * connection, and filter() changes only outgoing method calls aimed at the service or asking the
 * bus to start it.
 */
#include "platform/KeyringNoAutostart.h"
#include "platform/SessionBus.h"

#include <cstring>
#include <mutex>
#include <type_traits>
#include <dlfcn.h>

namespace KeyringNoAutostart {

namespace {

class StartForbidder {
public:
    static void install()
    {
        // call_once makes a second or concurrent install() add no second filter, even when the
        // first one gave up.
        static std::once_flag once;
        std::call_once(once, [] {
            // GLib would launch a bus of its own when none is configured.
            if (!SessionBus::isConfigured()) return;
            // Static, so the pointer handed to GLib as the filter's data stays valid as long as
            // the filter, which is never removed.
            static StartForbidder self;
            if (!self.resolve()) return;
            // With a null error pointer, a failure only leaves `bus` null, and then nothing is
            // filtered.
            void* bus = self.busGetSync(2 /* session */, nullptr, nullptr);
            // Kept for the life of the process: the library uses this one.
            if (bus) self.addFilter(bus, &StartForbidder::filter, &self, nullptr);
        });
    }

private:
    bool resolve()
    {
        // The handles are never closed, so the resolved functions stay loaded for as long as the
        // filter can run.
        void* gio = ::dlopen("libgio-2.0.so.0", RTLD_LAZY);
        void* gobject = ::dlopen("libgobject-2.0.so.0", RTLD_LAZY);
        void* glib = ::dlopen("libglib-2.0.so.0", RTLD_LAZY);
        if (!gio || !gobject || !glib) return false;
        // Casts each dlsym result to the exact type of the member it fills. The && chain stops at
        // the first missing symbol.
        const auto get = [](void* lib, const char* name, auto& fn) {
            fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(::dlsym(lib, name));
            return fn != nullptr;
        };
        return get(gio, "g_bus_get_sync", busGetSync) && get(gio, "g_dbus_connection_add_filter", addFilter)
               && get(gio, "g_dbus_message_get_message_type", messageType)
               && get(gio, "g_dbus_message_get_destination", destination)
               && get(gio, "g_dbus_message_get_member", member) && get(gio, "g_dbus_message_get_arg0", arg0)
               && get(gio, "g_dbus_message_get_flags", flags) && get(gio, "g_dbus_message_set_flags", setFlags)
               && get(gio, "g_dbus_message_set_body", setBody) && get(gio, "g_dbus_message_copy", copy)
               && get(glib, "g_variant_new", variantNew) && get(glib, "g_error_free", errorFree)
               && get(gobject, "g_object_unref", unref);
    }

    static void* filter(void*, void* message, int incoming, void* data)
    {
        auto* self = static_cast<StartForbidder*>(data);
        constexpr int methodCall = 1;
        constexpr int noAutoStart = 1 << 1;
        // Incoming messages, replies, errors and signals pass unchanged.
        if (incoming || self->messageType(message) != methodCall) return message;
        const char* to = self->destination(message);
        if (!to) return message;
        // Two cases are changed: a call to the service name itself, and the bus's
        // StartServiceByName whose first argument is that name.
        const bool toService = std::strcmp(to, "org.freedesktop.secrets") == 0;
        const bool startsService = !toService && std::strcmp(to, "org.freedesktop.DBus") == 0
                                   && self->member(message)
                                   && std::strcmp(self->member(message), "StartServiceByName") == 0
                                   && self->arg0(message)
                                   && std::strcmp(self->arg0(message), "org.freedesktop.secrets") == 0;
        // A call that already forbids starting is passed on as it is, without a copy.
        if (toService && (self->flags(message) & noAutoStart)) return message;
        if (!toService && !startsService) return message;
        void* error = nullptr;
        // The change is made on a copy. If copying fails, the original goes on unchanged.
        void* changed = self->copy(message, &error);
        if (!changed) {
            if (error) self->errorFree(error);
            return message;
        }
        // The filter owns the message it is given; once the copy replaces it, the original is
        // released.
        self->unref(message);
        if (toService) self->setFlags(changed, self->flags(changed) | noAutoStart);
        else self->setBody(changed, self->variantNew("(su)", "org.corvanta.keyring.never-started", 0u));
        return changed;
    }

    // GLib signatures, with every GLib type reduced to void*.
    void* (*busGetSync)(int, void*, void**) = nullptr;
    unsigned (*addFilter)(void*, void* (*)(void*, void*, int, void*), void*, void (*)(void*)) = nullptr;
    int (*messageType)(void*) = nullptr;
    const char* (*destination)(void*) = nullptr;
    const char* (*member)(void*) = nullptr;
    const char* (*arg0)(void*) = nullptr;
    int (*flags)(void*) = nullptr;
    void (*setFlags)(void*, int) = nullptr;
    void (*setBody)(void*, void*) = nullptr;
    void* (*copy)(void*, void**) = nullptr;
    void* (*variantNew)(const char*, ...) = nullptr;
    void (*errorFree)(void*) = nullptr;
    void (*unref)(void*) = nullptr;
};

} // namespace

void install() { StartForbidder::install(); }

} // namespace KeyringNoAutostart
