/*
 * Declares the object that QML binds to as a thin shell, with metadata and method signatures on
 * the outside and two smart pointers on the inside. The window reads properties, is told of
 * changes by their signals, and calls invokables with row numbers, flags and text. The backend
 * functions are not members; those that need the private parts are named as friends, and other
 * backend code goes through them. The state belongs to this object alone, while the hand-back
 * target is shared, so that workers holding it can outlast the window.
 */
#pragma once
// ChatBackend: the one QObject between the QML window and the backend, registered as
// the QML element ChatBackend of Quorvel.Tovin. It carries 41 properties, each with a
// change signal and a setter slot, and the invokable methods the window calls. Every
// call arrives on the GUI thread; reads copy the value held in the backend state, and
// writes and invokables go to the bodies under src/backend/. Declaration order is the
// meta-object order the window and its tests rely on.

#include <QtQml/qqmlregistration.h>
#include <QObject>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <memory>

#include "backend/core/host.hpp"

// A property is spread over several places that have to agree: the Q_PROPERTY line, getter, signal
// and setter slot here, then the getter body, the setter macro line and the signal table in the
// .cpp, along with the Property enumerator and kPropertyCount. For voice_volume the names are
// voice_volume, setVoice_volume and voice_volumeChanged. The names in Q_PROPERTY are the ones QML
// uses, so the C++ compiler does not notice when a rename breaks a binding.
class ChatBackend : public QObject {
    Q_OBJECT
    QML_NAMED_ELEMENT(ChatBackend)

    Q_PROPERTY(::std::int32_t message_count READ message_count WRITE setMessage_count NOTIFY
                   message_countChanged)
    Q_PROPERTY(bool has_older_messages READ has_older_messages WRITE setHas_older_messages NOTIFY
                   has_older_messagesChanged)
    Q_PROPERTY(::std::int32_t conversation_count READ conversation_count WRITE setConversation_count
                   NOTIFY conversation_countChanged)
    Q_PROPERTY(::std::int32_t conversation_revision READ conversation_revision WRITE
                   setConversation_revision NOTIFY conversation_revisionChanged)
    Q_PROPERTY(::std::int32_t message_revision READ message_revision WRITE setMessage_revision
                   NOTIFY message_revisionChanged)
    Q_PROPERTY(QString status READ status WRITE setStatus NOTIFY statusChanged)
    Q_PROPERTY(bool online READ online WRITE setOnline NOTIFY onlineChanged)
    Q_PROPERTY(bool busy READ busy WRITE setBusy NOTIFY busyChanged)
    Q_PROPERTY(bool activated READ activated WRITE setActivated NOTIFY activatedChanged)
    Q_PROPERTY(QString device_id READ device_id WRITE setDevice_id NOTIFY device_idChanged)
    Q_PROPERTY(
        QString display_name READ display_name WRITE setDisplay_name NOTIFY display_nameChanged)
    Q_PROPERTY(QString selected_title READ selected_title WRITE setSelected_title NOTIFY
                   selected_titleChanged)
    Q_PROPERTY(QString selected_peer_id READ selected_peer_id WRITE setSelected_peer_id NOTIFY
                   selected_peer_idChanged)
    Q_PROPERTY(bool peer_online READ peer_online WRITE setPeer_online NOTIFY peer_onlineChanged)
    Q_PROPERTY(
        QString peer_presence READ peer_presence WRITE setPeer_presence NOTIFY peer_presenceChanged)
    Q_PROPERTY(QString safety_code READ safety_code WRITE setSafety_code NOTIFY safety_codeChanged)
    Q_PROPERTY(bool e2ee_ready READ e2ee_ready WRITE setE2ee_ready NOTIFY e2ee_readyChanged)
    Q_PROPERTY(bool recording READ recording WRITE setRecording NOTIFY recordingChanged)
    Q_PROPERTY(
        bool playing_voice READ playing_voice WRITE setPlaying_voice NOTIFY playing_voiceChanged)
    Q_PROPERTY(::std::int32_t voice_volume READ voice_volume WRITE setVoice_volume NOTIFY
                   voice_volumeChanged)
    Q_PROPERTY(QString language READ language WRITE setLanguage NOTIFY languageChanged)
    Q_PROPERTY(QString theme READ theme WRITE setTheme NOTIFY themeChanged)
    Q_PROPERTY(QString motion_mode READ motion_mode WRITE setMotion_mode NOTIFY motion_modeChanged)
    Q_PROPERTY(bool reduced_motion READ reduced_motion WRITE setReduced_motion NOTIFY
                   reduced_motionChanged)
    Q_PROPERTY(::std::int32_t transcript_revision READ transcript_revision WRITE
                   setTranscript_revision NOTIFY transcript_revisionChanged)
    Q_PROPERTY(bool message_search_active READ message_search_active WRITE setMessage_search_active
                   NOTIFY message_search_activeChanged)
    Q_PROPERTY(bool call_active READ call_active WRITE setCall_active NOTIFY call_activeChanged)
    Q_PROPERTY(bool call_muted READ call_muted WRITE setCall_muted NOTIFY call_mutedChanged)
    Q_PROPERTY(bool call_peer_speaking READ call_peer_speaking WRITE setCall_peer_speaking NOTIFY
                   call_peer_speakingChanged)
    Q_PROPERTY(bool call_peer_muted READ call_peer_muted WRITE setCall_peer_muted NOTIFY
                   call_peer_mutedChanged)
    Q_PROPERTY(
        bool incoming_call READ incoming_call WRITE setIncoming_call NOTIFY incoming_callChanged)
    Q_PROPERTY(QString call_state READ call_state WRITE setCall_state NOTIFY call_stateChanged)
    Q_PROPERTY(QString call_phase READ call_phase WRITE setCall_phase NOTIFY call_phaseChanged)
    Q_PROPERTY(QString call_detail READ call_detail WRITE setCall_detail NOTIFY call_detailChanged)
    Q_PROPERTY(::std::int32_t account_device_count READ account_device_count WRITE
                   setAccount_device_count NOTIFY account_device_countChanged)
    Q_PROPERTY(QString device_trust_state READ device_trust_state WRITE setDevice_trust_state NOTIFY
                   device_trust_stateChanged)
    Q_PROPERTY(QString device_link_state READ device_link_state WRITE setDevice_link_state NOTIFY
                   device_link_stateChanged)
    Q_PROPERTY(QString device_link_code READ device_link_code WRITE setDevice_link_code NOTIFY
                   device_link_codeChanged)
    Q_PROPERTY(QString device_link_sas READ device_link_sas WRITE setDevice_link_sas NOTIFY
                   device_link_sasChanged)
    Q_PROPERTY(QString target_link_state READ target_link_state WRITE setTarget_link_state NOTIFY
                   target_link_stateChanged)
    Q_PROPERTY(QString target_link_sas READ target_link_sas WRITE setTarget_link_sas NOTIFY
                   target_link_sasChanged)

  public:
    // The default null parent gives the class the no-argument construction QML needs to create the
    // element. With a parent, QObject ownership applies and the parent deletes this object. The
    // explicit keyword stops a QObject pointer from turning into a ChatBackend by accident.
    explicit ChatBackend(QObject* parent = nullptr);
    // Defined in the .cpp, next to the include of the backend state: destroying a unique_ptr needs
    // the complete type, so an inline destructor here would make this header depend on the full
    // ChatBackendState.
    ~ChatBackend() override;

    // Property reads.
    ::std::int32_t message_count() const;
    bool has_older_messages() const;
    ::std::int32_t conversation_count() const;
    ::std::int32_t conversation_revision() const;
    ::std::int32_t message_revision() const;
    // Returning QString by value is cheap: Qt shares the character data and copies it only when
    // one side is modified. The caller's copy stays as it was if the backend later replaces the
    // text, so a kept value can go stale but never dangles.
    QString status() const;
    bool online() const;
    bool busy() const;
    bool activated() const;
    QString device_id() const;
    QString display_name() const;
    QString selected_title() const;
    QString selected_peer_id() const;
    bool peer_online() const;
    QString peer_presence() const;
    QString safety_code() const;
    bool e2ee_ready() const;
    bool recording() const;
    bool playing_voice() const;
    ::std::int32_t voice_volume() const;
    QString language() const;
    QString theme() const;
    QString motion_mode() const;
    bool reduced_motion() const;
    ::std::int32_t transcript_revision() const;
    bool message_search_active() const;
    bool call_active() const;
    bool call_muted() const;
    bool call_peer_speaking() const;
    bool call_peer_muted() const;
    bool incoming_call() const;
    QString call_state() const;
    QString call_phase() const;
    QString call_detail() const;
    ::std::int32_t account_device_count() const;
    QString device_trust_state() const;
    QString device_link_state() const;
    QString device_link_code() const;
    QString device_link_sas() const;
    QString target_link_state() const;
    QString target_link_sas() const;

  Q_SIGNALS:
    // Signals carry no value, so a receiver reads the property again after being told. Their
    // bodies are generated by moc and must not be written by hand; notify_property_changed reaches
    // them by name through its table. In QML the handler is named with "on" plus the signal name
    // with its first letter raised: device_idChanged is handled by onDevice_idChanged.
    void message_countChanged();
    void has_older_messagesChanged();
    void conversation_countChanged();
    void conversation_revisionChanged();
    void message_revisionChanged();
    void statusChanged();
    void onlineChanged();
    void busyChanged();
    void activatedChanged();
    void device_idChanged();
    void display_nameChanged();
    void selected_titleChanged();
    void selected_peer_idChanged();
    void peer_onlineChanged();
    void peer_presenceChanged();
    void safety_codeChanged();
    void e2ee_readyChanged();
    void recordingChanged();
    void playing_voiceChanged();
    void voice_volumeChanged();
    void languageChanged();
    void themeChanged();
    void motion_modeChanged();
    void reduced_motionChanged();
    void transcript_revisionChanged();
    void message_search_activeChanged();
    void call_activeChanged();
    void call_mutedChanged();
    void call_peer_speakingChanged();
    void call_peer_mutedChanged();
    void incoming_callChanged();
    void call_stateChanged();
    void call_phaseChanged();
    void call_detailChanged();
    void account_device_countChanged();
    void device_trust_stateChanged();
    void device_link_stateChanged();
    void device_link_codeChanged();
    void device_link_sasChanged();
    void target_link_stateChanged();
    void target_link_sasChanged();

  public Q_SLOTS:
    // Property writes: stored as given (no clamping, validation or saving); a change
    // emits its signal once, an equal value nothing.
    void setMessage_count(::std::int32_t value);
    // As the WRITE side of a property, a setter runs when QML assigns to it; as a slot, it can
    // also be called by name or connected to a signal. The bodies come from macro lines in the
    // .cpp, so a parameter type changed here has to be changed there as well, or the definition no
    // longer matches.
    void setHas_older_messages(bool value);
    void setConversation_count(::std::int32_t value);
    void setConversation_revision(::std::int32_t value);
    void setMessage_revision(::std::int32_t value);
    void setStatus(const QString& value);
    void setOnline(bool value);
    void setBusy(bool value);
    void setActivated(bool value);
    void setDevice_id(const QString& value);
    void setDisplay_name(const QString& value);
    void setSelected_title(const QString& value);
    void setSelected_peer_id(const QString& value);
    void setPeer_online(bool value);
    void setPeer_presence(const QString& value);
    void setSafety_code(const QString& value);
    void setE2ee_ready(bool value);
    void setRecording(bool value);
    void setPlaying_voice(bool value);
    void setVoice_volume(::std::int32_t value);
    void setLanguage(const QString& value);
    void setTheme(const QString& value);
    void setMotion_mode(const QString& value);
    void setReduced_motion(bool value);
    void setTranscript_revision(::std::int32_t value);
    void setMessage_search_active(bool value);
    void setCall_active(bool value);
    void setCall_muted(bool value);
    void setCall_peer_speaking(bool value);
    void setCall_peer_muted(bool value);
    void setIncoming_call(bool value);
    void setCall_state(const QString& value);
    void setCall_phase(const QString& value);
    void setCall_detail(const QString& value);
    void setAccount_device_count(::std::int32_t value);
    void setDevice_trust_state(const QString& value);
    void setDevice_link_state(const QString& value);
    void setDevice_link_code(const QString& value);
    void setDevice_link_sas(const QString& value);
    void setTarget_link_state(const QString& value);
    void setTarget_link_sas(const QString& value);

  public:
    // Invokables have no change signal. A QML binding that calls message_at(3) is evaluated again
    // only when some property it also reads changes, so a binding over rows has to read such a
    // property or be refreshed by a handler. Const here means that the backend gets a read-only
    // object; it does not promise a call without effects, as play_ui_sound is const as well.
    Q_INVOKABLE QString message_at(::std::int32_t index) const;
    Q_INVOKABLE QString message_markdown_html(::std::int32_t index) const;
    Q_INVOKABLE QString message_plain_text(::std::int32_t index) const;
    Q_INVOKABLE QString message_markdown_source(::std::int32_t index) const;
    Q_INVOKABLE bool is_safe_external_link(const QString& link) const;
    Q_INVOKABLE bool message_is_own(::std::int32_t index) const;
    Q_INVOKABLE bool message_is_pending(::std::int32_t index) const;
    Q_INVOKABLE bool message_is_voice(::std::int32_t index) const;
    Q_INVOKABLE bool message_is_attachment(::std::int32_t index) const;
    Q_INVOKABLE QString message_attachment_name(::std::int32_t index) const;
    Q_INVOKABLE QString message_attachment_size(::std::int32_t index) const;
    Q_INVOKABLE bool message_is_call_offer(::std::int32_t index) const;
    Q_INVOKABLE ::std::int32_t message_voice_peak(::std::int32_t index, ::std::int32_t bar) const;
    Q_INVOKABLE QString message_event_id(::std::int32_t index) const;
    Q_INVOKABLE QString message_transcript(::std::int32_t index) const;
    Q_INVOKABLE QString message_time(::std::int32_t index) const;
    Q_INVOKABLE QString message_day_label(::std::int32_t index) const;
    Q_INVOKABLE bool message_is_edited(::std::int32_t index) const;
    Q_INVOKABLE QString conversation_title_at(::std::int32_t index) const;
    Q_INVOKABLE QString conversation_preview_at(::std::int32_t index) const;
    Q_INVOKABLE QString conversation_id_at(::std::int32_t index) const;
    Q_INVOKABLE ::std::int32_t conversation_unread_at(::std::int32_t index) const;
    Q_INVOKABLE QString conversation_time_at(::std::int32_t index) const;
    Q_INVOKABLE void select_conversation(::std::int32_t index);
    Q_INVOKABLE void save_message_position(::std::int32_t index, bool at_bottom);
    Q_INVOKABLE void mark_selected_read_through(const QString& event_id, bool at_tail);
    Q_INVOKABLE void load_older_messages();
    Q_INVOKABLE ::std::int32_t restore_message_index() const;
    Q_INVOKABLE void search_conversations(const QString& query);
    Q_INVOKABLE void search_messages(const QString& query, bool fuzzy);
    Q_INVOKABLE void clear_message_search();
    Q_INVOKABLE void rename_selected_conversation(const QString& title);
    // Neighbouring parameters of the same text type can be swapped without any complaint from the
    // compiler or from QML. The same goes for create_group, activate, begin_device_link and
    // connect_existing_account, so keep the order when changing a signature and check the QML
    // callers by hand.
    Q_INVOKABLE void create_direct(const QString& peer_device_id, const QString& title);
    Q_INVOKABLE void create_group(const QString& member_device_ids, const QString& title);
    Q_INVOKABLE void send_message(const QString& text);
    Q_INVOKABLE void edit_message(::std::int32_t index, const QString& text);
    Q_INVOKABLE void edit_message_by_id(const QString& event_id, const QString& text);
    Q_INVOKABLE void send_attachment(const QString& local_path);
    // Unlike the other actions that take a row, this one returns an answer at once, so the window
    // can react to false in the same handler that made the call.
    Q_INVOKABLE bool save_attachment(::std::int32_t index, const QString& destination_path,
                                     bool replace_existing);
    Q_INVOKABLE void toggle_voice_recording();
    Q_INVOKABLE void start_voice_recording();
    Q_INVOKABLE void finish_voice_recording();
    Q_INVOKABLE void cancel_voice_recording();
    Q_INVOKABLE void play_ui_sound(const QString& kind) const;
    Q_INVOKABLE void play_voice(::std::int32_t index);
    // Only the name says percent: the type accepts negative numbers and values above 100, and no
    // range is declared for QML to enforce.
    Q_INVOKABLE void update_voice_volume(::std::int32_t percent);
    Q_INVOKABLE void update_language(const QString& language);
    Q_INVOKABLE void update_theme(const QString& theme);
    Q_INVOKABLE void update_motion_mode(const QString& mode);
    Q_INVOKABLE void transcribe_voice(::std::int32_t index);
    Q_INVOKABLE void refresh_presence();
    Q_INVOKABLE void toggle_call();
    Q_INVOKABLE void answer_call(::std::int32_t index);
    Q_INVOKABLE void answer_incoming_call();
    Q_INVOKABLE void reject_incoming_call();
    Q_INVOKABLE void toggle_call_mute();
    Q_INVOKABLE void refresh_call_state();
    Q_INVOKABLE void dismiss_call_feedback();
    Q_INVOKABLE void set_app_visible(bool visible);
    Q_INVOKABLE void start_sync();
    Q_INVOKABLE void check_server();
    Q_INVOKABLE void activate(const QString& invite, const QString& display_name);
    // Each row comes back as a single string. Its inner format, if it has one, is a matter between
    // the backend body and the window, so a change to it has to be made on both sides.
    Q_INVOKABLE QString account_device_at(::std::int32_t index) const;
    Q_INVOKABLE void refresh_account_devices();
    Q_INVOKABLE void begin_device_link(const QString& name, const QString& platform);
    Q_INVOKABLE void refresh_device_link();
    Q_INVOKABLE void cancel_device_link();
    Q_INVOKABLE void approve_device_link();
    Q_INVOKABLE void deactivate_account_device(const QString& device_id);
    Q_INVOKABLE void connect_existing_account(const QString& manual_code,
                                              const QString& display_name);
    Q_INVOKABLE void confirm_existing_account_sas();
    Q_INVOKABLE void cancel_existing_account_link();
    Q_INVOKABLE QString selected_conversation_id() const;
    Q_INVOKABLE QString message_call_outcome(::std::int32_t index) const;
    // What the user wrote that never reached the outbox (a send or an edit refused at once,
    // or whose worker failed before storing it), for the window to take back into the
    // composer or the edit popup, oldest first: a send's text as typed (empty when there is
    // none), and an edit as its event id and text (empty when there is none). They come
    // after the other methods so that every other meta-object index stays where it is.
    Q_INVOKABLE QString take_returned_message();
    // QML receives the list as an array-like value of length 0 or 2. Test the length before
    // reading entry 0 or 1, since with no edit waiting both are undefined.
    Q_INVOKABLE QStringList take_returned_edit();
    // Whether an own message row waits in the outbox because the stored session is another
    // device's: its row says so. After the others, so that every other index stays where it is.
    Q_INVOKABLE bool message_waits_for_session(::std::int32_t index) const;
    // Whether the row's message will never be delivered (the server refused it, or it cannot
    // be sent): shown as not delivered instead of pending. Last, for the same reason.
    Q_INVOKABLE bool message_is_failed(::std::int32_t index) const;

  private:
    // A friend named with its namespace must already be declared, so backend/core/host.hpp has to
    // be included before the class. The signature must match that earlier declaration, or this
    // line does not compile.
    friend const quorvel::app::ChatBackendState& quorvel::app::backend_state(
        const ChatBackend& backend);
    // Has a name of its own instead of being an overload of the const accessor, so write access is
    // asked for openly and is not picked just because the caller happens to hold a non-const
    // object.
    friend quorvel::app::ChatBackendState& quorvel::app::backend_state_mut(ChatBackend& backend);
    // Spelled with the full shared_ptr type, while the .cpp uses the name QtThreadHandle. The two
    // must stay the same type, since functions that differ only in return type cannot be declared
    // side by side.
    friend std::shared_ptr<quorvel::app::HandBackTarget> quorvel::app::clone_qt_thread_handle(
        const ChatBackend& backend);

    // Filled by the constructor, reset last in the destructor and not replaced in between by this
    // class, so references from the accessors hold for that whole time. The property reads
    // dereference it without a test.
    std::unique_ptr<quorvel::app::ChatBackendState> state_;
    // Shared because copies may be released after this object is gone; the last one to go frees
    // the record. Declared after state_, so it would also be destroyed first if the destructor
    // body stopped early: the way to reach this object goes before the data.
    std::shared_ptr<quorvel::app::HandBackTarget> hand_back_;
};
