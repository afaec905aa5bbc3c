/*
 * Turns one handed-over file into an outbox entry and words the status shown after the flush. The
 * sealing coroutine reads the file, encrypts it, uploads the ciphertext and queues a record that
 * carries the blob id; a step that fails ends the run before the next begins. Each end is a
 * SealOutcome, which the hand-over runner uses to drop the item or keep it for another try.
 */
#include "backend/sending/file_send.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "quorvel/crypto/attachment.hpp"
#include "quorvel/records/content.hpp"

namespace quorvel::app {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kSendPrefix = "Отправка файла: ";
constexpr std::string_view kSyncPrefix = "Синхронизация: ";
constexpr std::string_view kFlushPrefix = "Очередь отправки: ";
// Followed by the refusal recorded on the file's item, which is set aside as not delivered.
constexpr std::string_view kNotDeliveredPrefix = "Файл не доставлен: ";
constexpr std::string_view kReadPrefix = "Чтение файла: ";
constexpr std::string_view kNoRecipients = "attachment has no recipient devices";

// The whole file, read through one descriptor; at most one byte past the size limit, so a
// file that grew since it was chosen is refused by the sealing without being held whole.
Result<std::vector<std::uint8_t>> read_file(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Error(os_error_text(errno));
    std::vector<std::uint8_t> bytes;
    struct stat info {};
    // The size is only a hint for the reservation: if fstat fails, the read loop still finds the
    // real length.
    if (::fstat(fd, &info) == 0 && info.st_size > 0) {
        bytes.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(
            static_cast<std::uint64_t>(info.st_size), kMaxAttachmentFileBytes + 1)));
    }
    std::uint8_t chunk[65536];
    // A file of exactly the limit fills 384 chunks of 65536 bytes and still gets one more read,
    // which tells its end from further data.
    while (bytes.size() <= kMaxAttachmentFileBytes) {
        const ::ssize_t got = ::read(fd, chunk, sizeof chunk);
        if (got < 0) {
            if (errno == EINTR) continue;
            // Saved first, because close may overwrite errno.
            const int error = errno;
            ::close(fd);
            return Error(os_error_text(error));
        }
        if (got == 0) break;
        bytes.insert(bytes.end(), chunk, chunk + got);
    }
    ::close(fd);
    return bytes;
}

}  // namespace

asio::awaitable<SealOutcome> seal_kept_attachment(const api::DeviceApiClient& client,
                                                  const store::HandedOver& item,
                                                  std::vector<Uuid> recipients) {
    // Done before the check below, so a list holding only this device counts as empty and the file
    // is never opened.
    std::erase(recipients, client.device_id);
    if (recipients.empty()) co_return SealOutcome::never(prefixed(kSendPrefix, kNoRecipients));
    auto file = read_file(item.file_path);
    if (!file) co_return SealOutcome::never(prefixed(kReadPrefix, file.error().message()));
    auto sealed = crypto::encrypt_attachment(*file, item.conversation_id, item.client_event_id,
                                             item.file_name, item.mime);
    // The plaintext is not needed past this point; the upload holds the ciphertext.
    std::vector<std::uint8_t>().swap(*file);
    if (!sealed) co_return SealOutcome::never(prefixed(kSendPrefix, sealed.error().message()));
    auto blob_id = co_await upload_sealed_blob(client, item.conversation_id, sealed->ciphertext);
    // Held keeps the item, so a later try reads and encrypts the file again from the start.
    if (!blob_id) co_return SealOutcome::held(prefixed(kSendPrefix, blob_id.error().message()));
    const records::AttachmentContent record =
        crypto::attachment_content_from_sealed(std::move(*sealed), *blob_id);
    // The item's own event id goes along, since the flush afterwards looks for the outbox entry
    // under it. The body starts empty and is filled by the serializer.
    outbox::OutgoingContent content{
        item.conversation_id, item.client_event_id, "attachment", {}, item.created_at_ms};
    records::serialize_attachment_content(record, content.body);
    auto queued = co_await deliver_to_recipients(client, content, std::move(recipients),
                                                 client.device_id, kNoRecipients);
    if (!queued) {
        // An absent peer or a contradicted group roster ends the item for good; other errors hold
        // it.
        co_return delivery_failure(queued.error(), prefixed(kSendPrefix, queued.error().message()));
    }
    co_return SealOutcome::stored();
}

// The prefix tells which stage failed, and the report's error supplies the rest.
std::string attachment_flush_text(const FlushReport& flushed) {
    switch (flushed.outcome) {
        case FlushOutcome::no_client:
            return prefixed(kSyncPrefix, flushed.error);
        case FlushOutcome::failed:
            return prefixed(kFlushPrefix, flushed.error);
        case FlushOutcome::set_aside:
            return prefixed(kNotDeliveredPrefix, flushed.error);
        case FlushOutcome::left_queued:
        case FlushOutcome::accepted:
            break;
    }
    return std::string(kFileSentText);
}

}  // namespace quorvel::app
