// The ChatBackend object as QML and Qt see it: its meta-object, property writes, the
// initial state of a run without a local store, visibility, text conversion, and the
// element inside a QML document.

#include <QtQml/qqmlextensionplugin.h>
#include <gtest/gtest.h>
#include <QGuiApplication>
#include <QMetaMethod>
#include <QMetaProperty>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QSignalSpy>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "backend/core/fault.hpp"
#include "backend/core/properties.hpp"
#include "backend/core/qt_text.hpp"
#include "backend/core/state.hpp"
#include "backend/core/worker.hpp"
#include "chat_backend.hpp"
#include "qt_test_app.hpp"

// Pins the public surface of ChatBackend by position and then exercises its behaviour. Tables of
// expected properties and invokable methods are walked by index against the static meta-object,
// whose own methods run in one fixed order: 41 change signals, 41 setter slots, 74 tabled
// invokables and four later methods. The remaining tests build real backends inside the Qt
// application environment registered below and check writes, start state, visibility, text
// conversion and process death on a fault. Importing the static QML plugin here is what lets the
// inline QML document at the end find its module.
Q_IMPORT_QML_PLUGIN(Quorvel_Tovin_plugin)

namespace quorvel::test {

// Raises a fault from inside whatever signal it is connected to.
class FaultOnSignal : public QObject {
    Q_OBJECT
  public slots:
    // The death test connects this slot by its meta-object index, which is why the class needs
    // Q_OBJECT and the .moc include at the end. Sender and receiver share a thread, so the slot
    // runs directly inside the setter that emitted the signal, and the fault surfaces during that
    // setter's call.
    void raise() { quorvel::app::raise_fault("fault raised by a change signal"); }
};

}  // namespace quorvel::test

namespace {

using namespace quorvel::app;

// Registered during static initialisation, so googletest has it before the run begins.
// AddGlobalTestEnvironment takes ownership and returns the same object as a base pointer; the cast
// recovers the real type so that tests can ask it for data_root(). Do not delete it here.
auto* const kEnvironment = static_cast<quorvel::test::QtAppEnvironment<QGuiApplication>*>(
    ::testing::AddGlobalTestEnvironment(new quorvel::test::QtAppEnvironment<QGuiApplication>));

// One kind drives three mappings: the type text moc records, the QMetaType, and a changed test
// value. Void makes sense only as a method result; no property or argument in the tables uses it.
enum class Kind { Void, Int, Bool, Text };

// The row number is the property's index, and the name also yields the expected signal and setter
// names, so one row covers three meta-object entries.
struct PropertySpec {
    const char* name;
    Kind kind;
};

// Meta-object order of the properties.
const std::vector<PropertySpec> kProperties = {
    {"message_count", Kind::Int},
    {"has_older_messages", Kind::Bool},
    {"conversation_count", Kind::Int},
    {"conversation_revision", Kind::Int},
    {"message_revision", Kind::Int},
    {"status", Kind::Text},
    {"online", Kind::Bool},
    {"busy", Kind::Bool},
    {"activated", Kind::Bool},
    {"device_id", Kind::Text},
    {"display_name", Kind::Text},
    {"selected_title", Kind::Text},
    {"selected_peer_id", Kind::Text},
    {"peer_online", Kind::Bool},
    {"peer_presence", Kind::Text},
    {"safety_code", Kind::Text},
    {"e2ee_ready", Kind::Bool},
    {"recording", Kind::Bool},
    {"playing_voice", Kind::Bool},
    {"voice_volume", Kind::Int},
    {"language", Kind::Text},
    {"theme", Kind::Text},
    {"motion_mode", Kind::Text},
    {"reduced_motion", Kind::Bool},
    {"transcript_revision", Kind::Int},
    {"message_search_active", Kind::Bool},
    {"call_active", Kind::Bool},
    {"call_muted", Kind::Bool},
    {"call_peer_speaking", Kind::Bool},
    {"call_peer_muted", Kind::Bool},
    {"incoming_call", Kind::Bool},
    {"call_state", Kind::Text},
    {"call_phase", Kind::Text},
    {"call_detail", Kind::Text},
    {"account_device_count", Kind::Int},
    {"device_trust_state", Kind::Text},
    {"device_link_state", Kind::Text},
    {"device_link_code", Kind::Text},
    {"device_link_sas", Kind::Text},
    {"target_link_state", Kind::Text},
    {"target_link_sas", Kind::Text},
};

// The name is compared with the parameter name stored in the meta-object, so renaming a parameter
// in the class declaration fails the table test even though C++ callers would not notice.
struct Argument {
    Kind kind;
    const char* name;
};

// Expected signature of one method; its row number plus 82 is its index among the class's own
// methods. is_const mirrors the qualifier on the declaration and says nothing about side effects:
// play_ui_sound returns nothing and is still listed as const.
struct InvokableSpec {
    const char* name;
    std::vector<Argument> arguments;
    Kind result;
    bool is_const;
};

// Meta-object order of the invokable methods.
const std::vector<InvokableSpec> kInvokables = {
    {"message_at", {{Kind::Int, "index"}}, Kind::Text, true},
    {"message_markdown_html", {{Kind::Int, "index"}}, Kind::Text, true},
    {"message_plain_text", {{Kind::Int, "index"}}, Kind::Text, true},
    {"message_markdown_source", {{Kind::Int, "index"}}, Kind::Text, true},
    {"is_safe_external_link", {{Kind::Text, "link"}}, Kind::Bool, true},
    {"message_is_own", {{Kind::Int, "index"}}, Kind::Bool, true},
    {"message_is_pending", {{Kind::Int, "index"}}, Kind::Bool, true},
    {"message_is_voice", {{Kind::Int, "index"}}, Kind::Bool, true},
    {"message_is_attachment", {{Kind::Int, "index"}}, Kind::Bool, true},
    {"message_attachment_name", {{Kind::Int, "index"}}, Kind::Text, true},
    {"message_attachment_size", {{Kind::Int, "index"}}, Kind::Text, true},
    {"message_is_call_offer", {{Kind::Int, "index"}}, Kind::Bool, true},
    {"message_voice_peak", {{Kind::Int, "index"}, {Kind::Int, "bar"}}, Kind::Int, true},
    {"message_event_id", {{Kind::Int, "index"}}, Kind::Text, true},
    {"message_transcript", {{Kind::Int, "index"}}, Kind::Text, true},
    {"message_time", {{Kind::Int, "index"}}, Kind::Text, true},
    {"message_day_label", {{Kind::Int, "index"}}, Kind::Text, true},
    {"message_is_edited", {{Kind::Int, "index"}}, Kind::Bool, true},
    {"conversation_title_at", {{Kind::Int, "index"}}, Kind::Text, true},
    {"conversation_preview_at", {{Kind::Int, "index"}}, Kind::Text, true},
    {"conversation_id_at", {{Kind::Int, "index"}}, Kind::Text, true},
    {"conversation_unread_at", {{Kind::Int, "index"}}, Kind::Int, true},
    {"conversation_time_at", {{Kind::Int, "index"}}, Kind::Text, true},
    {"select_conversation", {{Kind::Int, "index"}}, Kind::Void, false},
    {"save_message_position", {{Kind::Int, "index"}, {Kind::Bool, "at_bottom"}}, Kind::Void, false},
    {"mark_selected_read_through",
     {{Kind::Text, "event_id"}, {Kind::Bool, "at_tail"}},
     Kind::Void,
     false},
    {"load_older_messages", {}, Kind::Void, false},
    {"restore_message_index", {}, Kind::Int, true},
    {"search_conversations", {{Kind::Text, "query"}}, Kind::Void, false},
    {"search_messages", {{Kind::Text, "query"}, {Kind::Bool, "fuzzy"}}, Kind::Void, false},
    {"clear_message_search", {}, Kind::Void, false},
    {"rename_selected_conversation", {{Kind::Text, "title"}}, Kind::Void, false},
    {"create_direct", {{Kind::Text, "peer_device_id"}, {Kind::Text, "title"}}, Kind::Void, false},
    {"create_group", {{Kind::Text, "member_device_ids"}, {Kind::Text, "title"}}, Kind::Void, false},
    {"send_message", {{Kind::Text, "text"}}, Kind::Void, false},
    {"edit_message", {{Kind::Int, "index"}, {Kind::Text, "text"}}, Kind::Void, false},
    {"edit_message_by_id", {{Kind::Text, "event_id"}, {Kind::Text, "text"}}, Kind::Void, false},
    {"send_attachment", {{Kind::Text, "local_path"}}, Kind::Void, false},
    {"save_attachment",
     {{Kind::Int, "index"}, {Kind::Text, "destination_path"}, {Kind::Bool, "replace_existing"}},
     Kind::Bool,
     false},
    {"toggle_voice_recording", {}, Kind::Void, false},
    {"start_voice_recording", {}, Kind::Void, false},
    {"finish_voice_recording", {}, Kind::Void, false},
    {"cancel_voice_recording", {}, Kind::Void, false},
    {"play_ui_sound", {{Kind::Text, "kind"}}, Kind::Void, true},
    {"play_voice", {{Kind::Int, "index"}}, Kind::Void, false},
    {"update_voice_volume", {{Kind::Int, "percent"}}, Kind::Void, false},
    {"update_language", {{Kind::Text, "language"}}, Kind::Void, false},
    {"update_theme", {{Kind::Text, "theme"}}, Kind::Void, false},
    {"update_motion_mode", {{Kind::Text, "mode"}}, Kind::Void, false},
    {"transcribe_voice", {{Kind::Int, "index"}}, Kind::Void, false},
    {"refresh_presence", {}, Kind::Void, false},
    {"toggle_call", {}, Kind::Void, false},
    {"answer_call", {{Kind::Int, "index"}}, Kind::Void, false},
    {"answer_incoming_call", {}, Kind::Void, false},
    {"reject_incoming_call", {}, Kind::Void, false},
    {"toggle_call_mute", {}, Kind::Void, false},
    {"refresh_call_state", {}, Kind::Void, false},
    {"dismiss_call_feedback", {}, Kind::Void, false},
    {"set_app_visible", {{Kind::Bool, "visible"}}, Kind::Void, false},
    {"start_sync", {}, Kind::Void, false},
    {"check_server", {}, Kind::Void, false},
    {"activate", {{Kind::Text, "invite"}, {Kind::Text, "display_name"}}, Kind::Void, false},
    {"account_device_at", {{Kind::Int, "index"}}, Kind::Text, true},
    {"refresh_account_devices", {}, Kind::Void, false},
    {"begin_device_link", {{Kind::Text, "name"}, {Kind::Text, "platform"}}, Kind::Void, false},
    {"refresh_device_link", {}, Kind::Void, false},
    {"cancel_device_link", {}, Kind::Void, false},
    {"approve_device_link", {}, Kind::Void, false},
    {"deactivate_account_device", {{Kind::Text, "device_id"}}, Kind::Void, false},
    {"connect_existing_account",
     {{Kind::Text, "manual_code"}, {Kind::Text, "display_name"}},
     Kind::Void,
     false},
    {"confirm_existing_account_sas", {}, Kind::Void, false},
    {"cancel_existing_account_link", {}, Kind::Void, false},
    {"selected_conversation_id", {}, Kind::Text, true},
    {"message_call_outcome", {{Kind::Int, "index"}}, Kind::Text, true},
};

// The name moc records for each kind of argument and result.
QByteArray type_name(Kind kind) {
    // These strings are compared as text, so the spelling matters. A 32-bit argument must be
    // recorded as "::std::int32_t"; "int" would fail here although both resolve to the same
    // QMetaType.
    switch (kind) {
        case Kind::Void:
            return "void";
        case Kind::Int:
            return "::std::int32_t";
        case Kind::Bool:
            return "bool";
        case Kind::Text:
            return "QString";
    }
    // Reached only by a value outside the enum. There is no default case, so compilers that check
    // switches over enums can point out a newly added kind.
    return {};
}

// Resolved counterpart of type_name(). Int maps to plain int because std::int32_t is an alias of
// it, and QMetaType identifies the type, not its spelling.
QMetaType meta_type(Kind kind) {
    switch (kind) {
        case Kind::Void:
            return QMetaType::fromType<void>();
        case Kind::Int:
            return QMetaType::fromType<int>();
        case Kind::Bool:
            return QMetaType::fromType<bool>();
        case Kind::Text:
            return QMetaType::fromType<QString>();
    }
    return {};
}

// Upper-cases the first letter only and keeps the underscores: "voice_volume" becomes
// "setVoice_volume", not "setVoiceVolume".
QByteArray setter_slot_name(const char* property) {
    QByteArray name = "set";
    name += QByteArray(property).left(1).toUpper();
    name += QByteArray(property).mid(1);
    return name;
}

// Uses the static meta-object, so the layout tests need no ChatBackend instance and touch no
// store.
const QMetaObject& meta() { return ChatBackend::staticMetaObject; }
// Skips the methods inherited from QObject, so index 0 is the class's first own signal. The fixed
// positions in these tests (41, 82, 156 and so on) are relative to this offset and stay valid
// whatever number of methods QObject has.
QMetaMethod local_method(int index) { return meta().method(meta().methodOffset() + index); }
// Same shift for properties; QObject already contributes objectName, so an absolute index would be
// off.
QMetaProperty local_property(int index) { return meta().property(meta().propertyOffset() + index); }

TEST(ChatBackendMetaObject, ClassAndCounts) {
    EXPECT_STREQ(meta().className(), "ChatBackend");
    // Requires QObject to be the direct base. An intermediate QObject class would add its own
    // methods and properties between the two offsets.
    EXPECT_EQ(meta().superClass(), &QObject::staticMetaObject);

    // Subtracting the offset leaves out inherited entries. This must be exactly one before the
    // entry at the offset is read, hence the ASSERT.
    ASSERT_EQ(meta().classInfoCount() - meta().classInfoOffset(), 1);
    const QMetaClassInfo info = meta().classInfo(meta().classInfoOffset());
    EXPECT_STREQ(info.name(), "QML.Element");
    EXPECT_STREQ(info.value(), "ChatBackend");

    // 160 = 41 signals + 41 setter slots + 74 tabled invokables + 4 methods checked by hand.
    // Adding a method means changing this total as well as the table or test that describes it.
    EXPECT_EQ(meta().methodCount() - meta().methodOffset(), 160);
    EXPECT_EQ(meta().propertyCount() - meta().propertyOffset(), 41);
    EXPECT_EQ(meta().enumeratorCount() - meta().enumeratorOffset(), 0);
    // Counts constructors exposed to the meta-object, not C++ constructors; the tests below still
    // default-construct the class.
    EXPECT_EQ(meta().constructorCount(), 0);

    // The four landmarks of the method order.
    EXPECT_EQ(local_method(0).name(), "message_countChanged");
    // The setter block starts right after the 41 signals, and the invokables start at 41 + 41 =
    // 82.
    EXPECT_EQ(local_method(41).name(), "setMessage_count");
    EXPECT_EQ(local_method(82).name(), "message_at");
    // 153 = 82 + 71, the method's zero-based row in kInvokables. Two more rows follow it, so the
    // tabled block ends at 155.
    EXPECT_EQ(local_method(153).name(), "cancel_existing_account_link");
}

// Checks three parallel runs with one counter: property i, its signal at method i, and its setter
// at method 41 + i. A property inserted in the middle shifts all three and shows up as a name
// mismatch from that row on.
TEST(ChatBackendMetaObject, PropertiesSignalsAndSetterSlots) {
    // Stops the test on a wrong table size, since the loop below indexes up to row 40 without
    // further checks.
    ASSERT_EQ(kProperties.size(), 41u);
    for (int i = 0; i < 41; ++i) {
        const PropertySpec& spec = kProperties[static_cast<std::size_t>(i)];
        SCOPED_TRACE(spec.name);
        const QMetaProperty property = local_property(i);
        EXPECT_STREQ(property.name(), spec.name);
        EXPECT_EQ(property.metaType(), meta_type(spec.kind));
        EXPECT_TRUE(property.isReadable());
        EXPECT_TRUE(property.isWritable());
        EXPECT_TRUE(property.isStored());
        EXPECT_TRUE(property.isScriptable());
        EXPECT_TRUE(property.isDesignable());
        EXPECT_FALSE(property.isConstant());
        EXPECT_FALSE(property.isEnumType());

        const QMetaMethod signal = local_method(i);
        EXPECT_EQ(signal.methodType(), QMetaMethod::Signal);
        EXPECT_EQ(signal.name(), QByteArray(spec.name) + "Changed");
        EXPECT_EQ(signal.parameterCount(), 0);
        ASSERT_TRUE(property.hasNotifySignal());
        // notifySignalIndex() is an absolute index, so the offset has to be added back before it
        // can be compared with the local position i.
        EXPECT_EQ(property.notifySignalIndex(), meta().methodOffset() + i);

        const QMetaMethod slot = local_method(41 + i);
        EXPECT_EQ(slot.methodType(), QMetaMethod::Slot);
        EXPECT_EQ(slot.access(), QMetaMethod::Public);
        EXPECT_EQ(slot.name(), setter_slot_name(spec.name));
        // Guards the reads of parameter 0 that follow.
        ASSERT_EQ(slot.parameterCount(), 1);
        // The recorded text and the resolved type are checked separately: changing a parameter
        // from std::int32_t to int would pass the second check and fail this one.
        EXPECT_EQ(slot.parameterTypes().at(0), type_name(spec.kind));
        EXPECT_EQ(slot.parameterMetaType(0), meta_type(spec.kind));
        EXPECT_EQ(slot.returnMetaType(), QMetaType::fromType<void>());
    }
}

TEST(ChatBackendMetaObject, InvokablesInOrderWithNamesTypesAndConstness) {
    ASSERT_EQ(kInvokables.size(), 74u);
    for (int i = 0; i < 74; ++i) {
        const InvokableSpec& spec = kInvokables[static_cast<std::size_t>(i)];
        SCOPED_TRACE(spec.name);
        // Row i of the table sits behind the signals and setters, so row 0, message_at, is method
        // 82 and row 73, message_call_outcome, is method 155.
        const QMetaMethod method = local_method(82 + i);
        EXPECT_EQ(method.methodType(), QMetaMethod::Method);
        EXPECT_EQ(method.access(), QMetaMethod::Public);
        EXPECT_EQ(method.name(), spec.name);
        EXPECT_EQ(method.isConst(), spec.is_const);
        EXPECT_EQ(method.typeName(), type_name(spec.result));
        EXPECT_EQ(method.returnMetaType(), meta_type(spec.result));
        // Must hold before the inner loop, which uses the method's own parameter count to index
        // the row's argument list.
        ASSERT_EQ(method.parameterCount(), static_cast<int>(spec.arguments.size()));
        for (int a = 0; a < method.parameterCount(); ++a) {
            const Argument& arg = spec.arguments[static_cast<std::size_t>(a)];
            EXPECT_EQ(method.parameterNames().at(a), arg.name);
            EXPECT_EQ(method.parameterTypes().at(a), type_name(arg.kind));
            EXPECT_EQ(method.parameterMetaType(a), meta_type(arg.kind));
        }
    }
}

// The two methods through which the window takes back what never reached the outbox, and
// the one that says a row waits for this device's session, come after all the others, so
// every other method keeps its index.
TEST(ChatBackendMetaObject, TakeBackMethodsFollowTheOthers) {
    // 156 = 82 + 74, the first position after the tabled invokables.
    const QMetaMethod message = local_method(156);
    EXPECT_EQ(message.methodType(), QMetaMethod::Method);
    EXPECT_EQ(message.access(), QMetaMethod::Public);
    EXPECT_EQ(message.name(), "take_returned_message");
    EXPECT_EQ(message.parameterCount(), 0);
    EXPECT_EQ(message.returnMetaType(), QMetaType::fromType<QString>());
    EXPECT_FALSE(message.isConst());
    const QMetaMethod edit = local_method(157);
    EXPECT_EQ(edit.methodType(), QMetaMethod::Method);
    EXPECT_EQ(edit.name(), "take_returned_edit");
    EXPECT_EQ(edit.parameterCount(), 0);
    // QStringList has no entry in Kind, so this method could not be a row of kInvokables and is
    // spelled out by hand.
    EXPECT_EQ(edit.returnMetaType(), QMetaType::fromType<QStringList>());
    EXPECT_FALSE(edit.isConst());
    const QMetaMethod waits = local_method(158);
    EXPECT_EQ(waits.methodType(), QMetaMethod::Method);
    EXPECT_EQ(waits.name(), "message_waits_for_session");
    ASSERT_EQ(waits.parameterCount(), 1);
    EXPECT_EQ(waits.parameterMetaType(0), QMetaType::fromType<int>());
    EXPECT_EQ(waits.returnMetaType(), QMetaType::fromType<bool>());
    EXPECT_TRUE(waits.isConst());
}

// The row accessor that tells a message that will never be delivered comes after them, for
// the same reason.
TEST(ChatBackendMetaObject, FailedMessageAccessorFollowsTheTakeBackMethods) {
    // The last of the 160 own methods. A method added later has to go behind it, at 160, for the
    // existing positions to hold.
    const QMetaMethod failed = local_method(159);
    EXPECT_EQ(failed.methodType(), QMetaMethod::Method);
    EXPECT_EQ(failed.access(), QMetaMethod::Public);
    EXPECT_EQ(failed.name(), "message_is_failed");
    ASSERT_EQ(failed.parameterCount(), 1);
    EXPECT_EQ(failed.parameterNames().at(0), "index");
    EXPECT_EQ(failed.parameterMetaType(0), QMetaType::fromType<int>());
    EXPECT_EQ(failed.returnMetaType(), QMetaType::fromType<bool>());
    EXPECT_TRUE(failed.isConst());
}

// qt_metacast compares the full class name and then hands over to the base class, so an unknown
// name, or one that merely starts like the class, ends in null.
TEST(ChatBackendMetaObject, MetacastAnswersOnlyItsOwnNameAndQObjects) {
    ChatBackend backend;
    EXPECT_EQ(backend.qt_metacast("ChatBackend"), static_cast<void*>(&backend));
    EXPECT_EQ(backend.qt_metacast(nullptr), nullptr);
    // Casts to QObject first because the answer is the address of the base subobject; going
    // straight from ChatBackend to void* would assume the two addresses are equal.
    EXPECT_EQ(backend.qt_metacast("QObject"), static_cast<void*>(static_cast<QObject*>(&backend)));
    EXPECT_EQ(backend.qt_metacast("ChatBackendState"), nullptr);
}

// A value different from `current` for a property of the given kind.
QVariant different_value(Kind kind, const QVariant& current) {
    // Built so that it can be applied twice in a row and change the value both times. A volume of
    // 100 becomes 500 and then 501, false becomes true and then false, and a text grows by the
    // suffix on each call. A fixed new value would make the second write a silent repeat.
    switch (kind) {
        case Kind::Int:
            return QVariant::fromValue(current.toInt() == 500 ? 501 : 500);
        case Kind::Bool:
            return QVariant::fromValue(!current.toBool());
        case Kind::Text:
            return QVariant::fromValue(current.toString() + QStringLiteral("·x"));
        // No property is of this kind; the invalid QVariant below would make a write fail.
        case Kind::Void:
            break;
    }
    return {};
}

// Every setter slot and every property write: a new value is stored and signalled once,
// the same value again changes nothing.
TEST(ChatBackendProperties, WritesEmitOnceAndOnlyOnChange) {
    // One backend serves all 41 properties and keeps the values written in earlier rounds, so each
    // round derives its new value from what it reads, not from the defaults.
    ChatBackend backend;
    for (int i = 0; i < 41; ++i) {
        const PropertySpec& spec = kProperties[static_cast<std::size_t>(i)];
        SCOPED_TRACE(spec.name);
        const QMetaProperty property = local_property(i);
        // A fresh spy in each round starts at zero, which is what lets the counts below be exact.
        QSignalSpy spy(&backend, property.notifySignal());
        ASSERT_TRUE(spy.isValid());

        // Through the setter slot.
        const QVariant first = different_value(spec.kind, property.read(&backend));
        const QMetaMethod slot = local_method(41 + i);
        // QGenericArgument keeps only the pointer: the type name must outlive the calls.
        const QByteArray type_name = slot.parameterTypes().at(0);
        // The argument also points into the value held by `first`, so that variant must stay alive
        // and unchanged through both invocations.
        QGenericArgument arg(type_name.constData(), first.constData());
        // A direct call has finished when invoke() returns, so value and count can be checked at
        // once. invoke() returns false when the argument types do not match, which the ASSERT
        // catches.
        ASSERT_TRUE(slot.invoke(&backend, Qt::DirectConnection, arg));
        EXPECT_EQ(property.read(&backend), first);
        EXPECT_EQ(spy.count(), 1);
        ASSERT_TRUE(slot.invoke(&backend, Qt::DirectConnection, arg));
        EXPECT_EQ(spy.count(), 1);

        // Through the property system (QML's write path).
        const QVariant second = different_value(spec.kind, first);
        // Derived from `first`, which is now the stored value, so this write is a change too. The
        // same spy goes on counting: one signal from the slot, one from here, and the repeated
        // write leaves it at two.
        ASSERT_TRUE(property.write(&backend, second));
        EXPECT_EQ(property.read(&backend), second);
        EXPECT_EQ(spy.count(), 2);
        ASSERT_TRUE(property.write(&backend, second));
        EXPECT_EQ(spy.count(), 2);
    }
}

// A fault inside a call from Qt ends the process, and the log names the operation: every
// setter slot by its name, and the hand-back of a result closure.
TEST(CallFromQtDeathTest, FaultLogNamesTheOperation) {
    const std::filesystem::path root = quorvel::test::make_temp_dir("quorvel-app-fault");
    const std::string saved = std::getenv("LOCALAPPDATA");
    // Set before any child process starts, so the children write their log below `root`, where
    // this process can read it after they are gone.
    setenv("LOCALAPPDATA", root.c_str(), 1);
    const std::filesystem::path log = root / "Quorvel" / "startup.log";
    // Reads the file again on each call because every child may have changed it. The line break in
    // the pattern ends the operation name, so a longer name that merely begins the same way does
    // not match. A missing file reads as empty text and gives false.
    auto logged = [&](const std::string& operation) {
        std::ifstream in(log);
        const std::string text((std::istreambuf_iterator<char>(in)),
                               std::istreambuf_iterator<char>());
        return text.find(" panic: fault in " + operation + "\n") != std::string::npos;
    };

    for (int i = 0; i < 41; ++i) {
        const PropertySpec& spec = kProperties[static_cast<std::size_t>(i)];
        SCOPED_TRACE(spec.name);
        const QMetaMethod slot = local_method(41 + i);
        // The block runs in a child process, so the backend and the abort leave this process
        // untouched. The value has to differ from the current one: a setter given the same value
        // emits nothing, raise() would not run, and the child would not die.
        EXPECT_EXIT(
            {
                ChatBackend backend;
                quorvel::test::FaultOnSignal thrower;
                QObject::connect(
                    &backend, local_method(i), &thrower,
                    thrower.metaObject()->method(thrower.metaObject()->indexOfSlot("raise()")));
                const QVariant value = different_value(spec.kind, local_property(i).read(&backend));
                const QByteArray type_name = slot.parameterTypes().at(0);
                slot.invoke(&backend, Qt::DirectConnection,
                            QGenericArgument(type_name.constData(), value.constData()));
            },
            testing::KilledBySignal(SIGABRT), "");
        // The fault was raised in raise(), yet the entry must carry the name of the setter that Qt
        // called, for example "setBusy".
        EXPECT_TRUE(logged(slot.name().toStdString()));
    }

    // Queuing alone does not run the closure; processEvents() delivers it on this thread. The
    // logged operation is the common runner's name, since the closure has none of its own.
    EXPECT_EXIT(
        {
            ChatBackend backend;
            queue_on_qt_thread(clone_qt_thread_handle(backend), [](ChatBackend&) {
                raise_fault("fault raised by a result closure");
            });
            QCoreApplication::processEvents();
        },
        testing::KilledBySignal(SIGABRT), "");
    EXPECT_TRUE(logged("run_queued_closure"));

    // The variable is restored before its directory is deleted, so later tests again see the data
    // directory they started with.
    setenv("LOCALAPPDATA", saved.c_str(), 1);
    std::filesystem::remove_all(root);
}

// The property layer does no clamping or validation: 500 and -3 are kept as given, and an
// unfamiliar theme name is accepted. Code that needs a value in range has to check it elsewhere.
TEST(ChatBackendProperties, WritesAreStoredUnchecked) {
    ChatBackend backend;
    QSignalSpy volume_spy(&backend, &ChatBackend::voice_volumeChanged);
    backend.setVoice_volume(500);
    EXPECT_EQ(backend.voice_volume(), 500);
    EXPECT_EQ(volume_spy.count(), 1);
    backend.setVoice_volume(-3);
    EXPECT_EQ(backend.voice_volume(), -3);

    backend.setTheme(QStringLiteral("Sepia"));
    EXPECT_EQ(backend.theme(), QStringLiteral("Sepia"));
    // The stored motion mode and its flag are independent properties.
    backend.setMotion_mode(QStringLiteral("reduced"));
    // Writing the mode "reduced" does not switch the flag on; whoever changes one must also set
    // the other if they are meant to agree.
    EXPECT_FALSE(backend.reduced_motion());
}

TEST(ChatBackendProperties, TextsCompareByExactContent) {
    ChatBackend backend;
    QSignalSpy spy(&backend, &ChatBackend::statusChanged);
    // Composed and decomposed forms look alike but are different texts.
    set_status(backend, QString::fromUtf8("\xC3\xA9"));
    // The composed form is one UTF-16 unit (U+00E9), the decomposed one two (e, U+0301). No
    // normalisation takes place, so the second call counts as a change and only the third is a
    // repeat.
    set_status(backend, QString::fromUtf8("e\xCC\x81"));
    set_status(backend, QString::fromUtf8("e\xCC\x81"));
    EXPECT_EQ(spy.count(), 2);
    set_status(backend, QString());
    set_status(backend, QStringLiteral(""));  // empty and null are the same text
    EXPECT_EQ(spy.count(), 3);
}

// Covers the helpers that take no value, mark_ and clear_, together with their set_ forms: they
// signal on a change of state, not on each call.
TEST(ChatBackendProperties, FixedValueFormsFollowTheSameRule) {
    ChatBackend backend;
    QSignalSpy busy(&backend, &ChatBackend::busyChanged);
    QSignalSpy recording(&backend, &ChatBackend::recordingChanged);
    QSignalSpy call_active(&backend, &ChatBackend::call_activeChanged);
    QSignalSpy playing(&backend, &ChatBackend::playing_voiceChanged);
    QSignalSpy muted(&backend, &ChatBackend::call_mutedChanged);
    QSignalSpy incoming(&backend, &ChatBackend::incoming_callChanged);

    // The second round finds all four flags already true, so the total below is 4 and not 8.
    for (int round = 0; round < 2; ++round) {
        mark_busy(backend);
        mark_recording(backend);
        mark_call_active(backend);
        mark_playing_voice(backend);
    }
    EXPECT_TRUE(backend.busy() && backend.recording() && backend.call_active() &&
                backend.playing_voice());
    EXPECT_EQ(busy.count() + recording.count() + call_active.count() + playing.count(), 4);

    clear_call_muted(backend);  // already false
    clear_incoming_call(backend);
    EXPECT_EQ(muted.count() + incoming.count(), 0);
    set_call_muted(backend, true);
    set_incoming_call(backend, true);
    clear_call_muted(backend);
    clear_incoming_call(backend);
    clear_incoming_call(backend);
    EXPECT_FALSE(backend.call_muted());
    EXPECT_FALSE(backend.incoming_call());
    // One signal for the change to true and one for the clear. The clears made while the flags
    // were still false added nothing, nor did the second clear of the incoming call.
    EXPECT_EQ(muted.count(), 2);
    EXPECT_EQ(incoming.count(), 2);

    set_busy(backend, false);  // how result closures release `busy`
    set_busy(backend, false);
    // The first signal came from mark_busy() above, the second from the first release; releasing
    // again is silent.
    EXPECT_EQ(busy.count(), 2);
}

// Initial values of a run where the data directory is usable but nothing is stored yet.
TEST(ChatBackendState, InitialValuesWithoutAStore) {
    // Rows follow the same order as kProperties. The plain integers become int variants, the type
    // the properties report, so both type and value are compared.
    const std::vector<std::pair<const char*, QVariant>> expected = {
        {"message_count", 0},
        {"has_older_messages", false},
        {"conversation_count", 0},
        {"conversation_revision", 0},
        {"message_revision", 0},
        {"status", QStringLiteral("Проверяем сервер…")},
        {"online", false},
        {"busy", false},
        {"activated", false},
        {"device_id", QString()},
        {"display_name", QString()},
        {"selected_title", QString()},
        {"selected_peer_id", QString()},
        {"peer_online", false},
        {"peer_presence", QStringLiteral("Статус неизвестен")},
        {"safety_code", QString()},
        {"e2ee_ready", false},
        {"recording", false},
        {"playing_voice", false},
        {"voice_volume", 100},
        {"language", QStringLiteral("ru")},
        {"theme", QStringLiteral("system")},
        {"motion_mode", QStringLiteral("system")},
        {"reduced_motion", false},
        {"transcript_revision", 0},
        {"message_search_active", false},
        {"call_active", false},
        {"call_muted", false},
        {"call_peer_speaking", false},
        {"call_peer_muted", false},
        {"incoming_call", false},
        {"call_state", QStringLiteral("Нет активного звонка")},
        {"call_phase", QStringLiteral("idle")},
        {"call_detail", QString()},
        {"account_device_count", 0},
        {"device_trust_state", QStringLiteral("not_verified")},
        {"device_link_state", QStringLiteral("idle")},
        {"device_link_code", QString()},
        {"device_link_sas", QString()},
        {"target_link_state", QStringLiteral("idle")},
        {"target_link_sas", QString()},
    };
    ASSERT_EQ(expected.size(), 41u);

    ChatBackend backend;
    for (int i = 0; i < 41; ++i) {
        const auto& [name, value] = expected[static_cast<std::size_t>(i)];
        SCOPED_TRACE(name);
        const QMetaProperty property = local_property(i);
        // Stops at a misplaced row, which could otherwise pass unnoticed where neighbouring
        // properties share a default such as false.
        ASSERT_STREQ(property.name(), name);
        EXPECT_EQ(property.read(&backend), value);
    }

    // Looks behind the properties at state that QML cannot read, such as the store path, the
    // session members and the shared flags.
    const ChatBackendState& state = backend_state(backend);
    EXPECT_TRUE(state.messages.empty());
    EXPECT_TRUE(state.conversations.empty());
    EXPECT_TRUE(state.account_devices.empty());
    EXPECT_EQ(state.message_window, 50u);
    EXPECT_FALSE(state.incoming_call_index);
    EXPECT_FALSE(state.selected_conversation);
    EXPECT_FALSE(state.saved_message_position);
    // The empty database was created in the private data directory.
    ASSERT_TRUE(state.store_path);
    EXPECT_EQ(*state.store_path, kEnvironment->data_root() / "Quorvel" / "client.sqlite3");
    EXPECT_TRUE(std::filesystem::is_regular_file(*state.store_path));
    EXPECT_FALSE(state.access_token);
    EXPECT_FALSE(state.e2ee_store_key);
    EXPECT_FALSE(state.sync_started);
    EXPECT_EQ(state.render_generation, 0u);
    EXPECT_TRUE(state.app_visible);
    // The pointer is checked before the next line dereferences it. The shared flag has to start
    // equal to app_visible, here true.
    ASSERT_TRUE(state.visibility_flag);
    EXPECT_TRUE(state.visibility_flag->load());
    EXPECT_FALSE(state.call_flags);
    EXPECT_FALSE(state.recording_flags);
    EXPECT_FALSE(state.active_call_offer);
    EXPECT_FALSE(state.active_call_id);
    EXPECT_FALSE(state.device_link_session);
    EXPECT_FALSE(state.device_link_status);
    EXPECT_FALSE(state.device_link_approval);
    EXPECT_FALSE(state.pending_target_link);
    // The private data directory was prepared for the store.
    EXPECT_TRUE(std::filesystem::is_directory(kEnvironment->data_root() / "Quorvel"));
}

TEST(ChatBackendState, UnusableDataDirectoryMeansNoStore) {
    const std::filesystem::path root = quorvel::test::make_temp_dir("quorvel-app-blocked");
    // Naming a regular file as the data directory makes it impossible to create anything beneath
    // it, whatever rights the test runs with; removing permissions would not stop a privileged
    // user.
    const std::filesystem::path file = root / "not-a-directory";
    std::ofstream(file) << "x";
    const std::string saved = std::getenv("LOCALAPPDATA");
    setenv("LOCALAPPDATA", file.c_str(), 1);
    {
        // Lives in its own scope so that it is destroyed before the variable is restored and the
        // directory removed.
        ChatBackend backend;
        EXPECT_EQ(backend.status(), QStringLiteral("Не удалось открыть локальную базу"));
        EXPECT_FALSE(backend_state(backend).store_path);
        EXPECT_FALSE(backend.activated());
    }
    setenv("LOCALAPPDATA", saved.c_str(), 1);
    std::filesystem::remove_all(root);
}

TEST(ChatBackendState, StartupStatusFirstMatchWins) {
    struct Case {
        bool store_open, activated, key_loaded;
        const char* status;
    };
    // The first row has the later conditions true and still reports the store, so that check comes
    // first. The second has a loaded key but no activation, so activation comes before the key.
    // The last two differ in the key alone.
    const Case cases[] = {
        {false, true, true, "Не удалось открыть локальную базу"},
        {true, false, true, "Проверяем сервер…"},
        {true, true, true, "Сессия восстановлена · E2EE запускается"},
        {true, true, false, "Сессия восстановлена · хранилище E2EE недоступно"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(startup_status(c.store_open, c.activated, c.key_loaded),
                  QString::fromUtf8(c.status));
    }
}

TEST(ChatBackendState, CallFlagsStartAsAsked) {
    // The second argument sets the starting value of `connected`: false for the outgoing call,
    // true for the answered one. The other three flags start false either way.
    const CallFlags outgoing = make_call_flags(true, false);
    const CallFlags answered = make_call_flags(true, true);
    EXPECT_TRUE(outgoing.running->load());
    EXPECT_FALSE(outgoing.connected->load());
    EXPECT_TRUE(answered.connected->load());
    for (const CallFlags* f : {&outgoing, &answered}) {
        EXPECT_FALSE(f->muted->load());
        EXPECT_FALSE(f->peer_speaking->load());
        EXPECT_FALSE(f->peer_muted->load());
    }
    // Five separate flags, not one shared.
    outgoing.muted->store(true);
    EXPECT_FALSE(outgoing.peer_muted->load());
}

TEST(SetAppVisible, StoresAndMirrorsWithoutSignals) {
    // Held by pointer because the test destroys the backend midway and then looks at the flag it
    // shared.
    auto backend = std::make_unique<ChatBackend>();
    std::vector<std::unique_ptr<QSignalSpy>> spies;
    for (int i = 0; i < 41; ++i) {
        spies.push_back(std::make_unique<QSignalSpy>(backend.get(), local_method(i)));
    }
    // Copying the handle adds an owner, which keeps the flag readable after the backend is gone.
    const SharedFlag flag = backend_state(*backend).visibility_flag;

    // Called by name, the route QML takes; further down the same method is called directly from
    // C++.
    ASSERT_TRUE(QMetaObject::invokeMethod(backend.get(), "set_app_visible", Q_ARG(bool, false)));
    EXPECT_FALSE(backend_state(*backend).app_visible);
    EXPECT_FALSE(flag->load());

    // The current value again still writes the shared flag.
    flag->store(true);
    ASSERT_TRUE(QMetaObject::invokeMethod(backend.get(), "set_app_visible", Q_ARG(bool, false)));
    EXPECT_FALSE(flag->load());

    backend->set_app_visible(true);
    EXPECT_TRUE(backend_state(*backend).app_visible);
    EXPECT_TRUE(flag->load());

    // Visibility is not a property, so QML bindings must not be woken by it; the spies cover all
    // 41 change signals.
    for (const auto& spy : spies) EXPECT_EQ(spy->count(), 0);

    // A holder of the shared flag keeps it after the state is gone.
    backend->set_app_visible(false);
    backend.reset();
    // A count of 1 shows that the destroyed backend released its share and that this copy is the
    // last owner.
    EXPECT_EQ(flag.use_count(), 1);
    EXPECT_FALSE(flag->load());
}

TEST(ChatBackendInvokables, PendingBodiesGiveTheirEmptyResults) {
    ChatBackend backend;
    // Starts with a text the call cannot return here, so an empty result proves that the return
    // value was really written. `row` below starts at 0 for the same reason, since -1 is the
    // answer when there is no row to restore.
    QString text = QStringLiteral("unset");
    ASSERT_TRUE(QMetaObject::invokeMethod(&backend, "message_at", Q_RETURN_ARG(QString, text),
                                          Q_ARG(::std::int32_t, 3)));
    EXPECT_EQ(text, QString());
    int row = 0;
    ASSERT_TRUE(QMetaObject::invokeMethod(&backend, "restore_message_index",
                                          Q_RETURN_ARG(::std::int32_t, row)));
    EXPECT_EQ(row, -1);
}

// Text arguments reach the bodies as UTF-8; an unpaired surrogate becomes U+FFFD and
// everything else survives unchanged.
TEST(TextConversion, Utf16ToUtf8) {
    // Both sides are string objects with a length, not character pointers, so the case with an
    // embedded NUL is compared in full.
    struct Case {
        std::u16string in;
        std::string out;
    };
    // When adding a case, mind that a hex escape takes in all hex digits that follow it. The
    // letters placed after escapes here are x and z because a letter from a to f would become part
    // of the number.
    const Case cases[] = {
        {u"", ""},
        {u"plain ascii", "plain ascii"},
        {u"Привет", "Привет"},
        {u"\u00e9\u20ac", "\xC3\xA9\xE2\x82\xAC"},
        {u"\U0001F600", "\xF0\x9F\x98\x80"},                          // a surrogate pair
        {u"a\xD83D", "a\xEF\xBF\xBD"},                                // high surrogate at the end
        {u"\xDE00z", "\xEF\xBF\xBDz"},                                // lone low surrogate
        {u"\xD83Dx\xDE00", "\xEF\xBF\xBDx\xEF\xBF\xBD"},              // pair split by a letter
        {u"\xDE00\xD83D", "\xEF\xBF\xBD\xEF\xBF\xBD"},                // reversed pair
        {u"\xD83D\xD83D\xDE00", "\xEF\xBF\xBD\xF0\x9F\x98\x80"},      // two highs, then a low
        {std::u16string(u"a\0b", 3), std::string("a\0b", 3)},         // NUL kept
        {u"\uFFFF\u0800\u07FF", "\xEF\xBF\xBF\xE0\xA0\x80\xDF\xBF"},  // width boundaries
    };
    for (const Case& c : cases) {
        const QString in = QString::fromUtf16(c.in.data(), static_cast<qsizetype>(c.in.size()));
        // The message gives the length instead of the text, because several inputs hold unpaired
        // surrogates that cannot be printed faithfully.
        EXPECT_EQ(utf8_from_qstring(in), c.out) << "case of " << c.in.size() << " units";
    }
}

TEST(TextConversion, Utf8ToUtf16) {
    EXPECT_EQ(qstring_from_utf8("Сессия"), QStringLiteral("Сессия"));
    // The explicit length carries the NUL into the string; a plain literal would stop at it and
    // give size 1.
    EXPECT_EQ(qstring_from_utf8(std::string("a\0b", 3)).size(), 3);
    // The byte 0xFF cannot occur in UTF-8, so it is replaced by a single U+FFFD instead of being
    // dropped or emptying the text.
    EXPECT_EQ(qstring_from_utf8("\xFF"), QString(QChar(0xFFFD)));
}

// The element in a QML document: every declaration is its own object, and QML sees the
// 32-bit properties and results as numbers.
TEST(ChatBackendQml, DeclaredFromQml) {
    QQmlEngine engine;
    // The module's files are looked up in the Qt resources under this path; without it the import
    // in the document below may not resolve.
    engine.addImportPath(QStringLiteral("qrc:/qt/qml"));
    QQmlComponent component(&engine);
    component.setData(R"(
import QtQml
import Quorvel.Tovin

QtObject {
    property ChatBackend first: ChatBackend {}
    property ChatBackend second: ChatBackend {}
    property bool countIsNumber: typeof first.message_count === "number"
    property bool volumeIsNumber: first.voice_volume + 1 === 101
    property bool restoreIsNumber: first.restore_message_index() === -1
    property bool peakIsNumber: typeof first.message_voice_peak(0, 1) === "number"
    property string status: first.status
    function writeVolume() { second.setVoice_volume(150); return second.voice_volume; }
}
)",
                      QUrl(QStringLiteral("qrc:/test/Inline.qml")));
    // create() hands ownership to the caller. The pointer is declared after the engine and the
    // component, so the object tree is destroyed before them. A document that fails to load gives
    // null, and the next line then prints the QML errors.
    std::unique_ptr<QObject> root(component.create());
    ASSERT_TRUE(root) << component.errorString().toStdString();

    // The cast gives null when the property holds another type, hence the checks before either
    // pointer is used.
    auto* first = qvariant_cast<ChatBackend*>(root->property("first"));
    auto* second = qvariant_cast<ChatBackend*>(root->property("second"));
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_NE(first, second);
    EXPECT_EQ(root->findChildren<ChatBackend*>().size(), 2);

    EXPECT_TRUE(root->property("countIsNumber").toBool());
    // The strict comparison needs a real number: 100 + 1 is 101, while a text value would be
    // joined to "1001" and fail.
    EXPECT_TRUE(root->property("volumeIsNumber").toBool());
    EXPECT_TRUE(root->property("restoreIsNumber").toBool());
    EXPECT_TRUE(root->property("peakIsNumber").toBool());
    EXPECT_EQ(root->property("status").toString(), QStringLiteral("Проверяем сервер…"));

    QVariant written;
    // A QML function without a declared return type hands its result back as a QVariant, so the
    // return argument must be one as well.
    ASSERT_TRUE(
        QMetaObject::invokeMethod(root.get(), "writeVolume", Q_RETURN_ARG(QVariant, written)));
    EXPECT_EQ(written.toInt(), 150);
    EXPECT_EQ(second->voice_volume(), 150);
    // The volume was written on the second element; the first still has its default, so the two
    // declarations share no state.
    EXPECT_EQ(first->voice_volume(), 100);
}

}  // namespace

#include "backend_object_test.moc"
