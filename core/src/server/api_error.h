#pragma once
// The one form in which the tablet API refuses a request: an HTTP status, a
// fixed upper-case code the tablet app branches on, and a message it can show.

#include <cstdint>
#include <string>
#include <string_view>

#include "http/http.h"

namespace kestrova {

struct ApiError {
    std::uint16_t status = 500;
    std::string code;
    std::string message;
};

namespace api_code {
inline constexpr const char* kAuthRequired = "AUTH_REQUIRED";
inline constexpr const char* kTokenInvalid = "TOKEN_INVALID";
inline constexpr const char* kLocalNetworkRequired = "LOCAL_NETWORK_REQUIRED";
inline constexpr const char* kDeviceInvalid = "DEVICE_INVALID";
inline constexpr const char* kTooManyRegistrations = "TOO_MANY_REGISTRATIONS";
inline constexpr const char* kTooManyDevices = "TOO_MANY_DEVICES";
inline constexpr const char* kJobNotFound = "JOB_NOT_FOUND";
inline constexpr const char* kClientJobIdReused = "CLIENT_JOB_ID_REUSED";
inline constexpr const char* kMetadataRequired = "METADATA_REQUIRED";
inline constexpr const char* kMetadataInvalid = "METADATA_INVALID";
inline constexpr const char* kMultipartInvalid = "MULTIPART_INVALID";
inline constexpr const char* kFileRequired = "FILE_REQUIRED";
inline constexpr const char* kFileEmpty = "FILE_EMPTY";
inline constexpr const char* kFileTooLarge = "FILE_TOO_LARGE";
inline constexpr const char* kUploadTimeout = "UPLOAD_TIMEOUT";
inline constexpr const char* kUploadBroken = "UPLOAD_BROKEN";
inline constexpr const char* kJobInvalid = "JOB_INVALID";
inline constexpr const char* kHashMismatch = "HASH_MISMATCH";
inline constexpr const char* kMimeInvalid = "MIME_INVALID";
inline constexpr const char* kImageTooLarge = "IMAGE_TOO_LARGE";
inline constexpr const char* kDecodeFailed = "DECODE_FAILED";
inline constexpr const char* kInternal = "INTERNAL";
}  // namespace api_code

// The fixed messages; "{}" marks where the underlying failure's text goes.
namespace api_message {
inline constexpr const char* kAuthRequired = "Token perangkat diperlukan";
inline constexpr const char* kTokenInvalid = "Token perangkat tidak berlaku";
inline constexpr const char* kLocalNetworkRequired = "Pendaftaran tablet hanya boleh dari jaringan lokal";
inline constexpr const char* kDeviceIdentityRequired = "Identitas tablet wajib diisi";
inline constexpr const char* kDeviceNameTooLong = "Nama tablet terlalu panjang (paling banyak 100 karakter)";
inline constexpr const char* kDeviceIdTooLong = "ID tablet terlalu panjang (paling banyak 128 karakter)";
inline constexpr const char* kDeviceIdReserved =
    "deviceId ini dipakai Assistant untuk cetakan miliknya sendiri; pilih deviceId lain.";
inline constexpr const char* kTooManyRegistrations =
    "Terlalu banyak tablet baru dari alamat ini. Coba lagi dalam 10 menit.";
inline constexpr const char* kTooManyDevices =
    "Sudah ada 200 tablet terpasang. Cabut tablet yang tidak dipakai, lalu coba lagi.";
inline constexpr const char* kJobNotFound = "Cetakan tidak ditemukan";
// A clientJobId sent again with another photo; {} is the stored job's id.
inline constexpr const char* kClientJobIdReused =
    "clientJobId ini sudah dipakai untuk foto lain (cetakan {}); foto ini tidak disimpan. Kirim foto ini dengan "
    "clientJobId baru.";
// An upload cut by the stop (its staging file is gone): sent again, it is taken once the assistant runs again.
inline constexpr const char* kUploadCutByStop =
    "Assistant sedang ditutup; foto ini tidak disimpan. Kirim ulang setelah Assistant berjalan lagi.";
inline constexpr const char* kMetadataRequired = "Bagian metadata wajib ada";
inline constexpr const char* kMultipartInvalid = "Error parsing `multipart/form-data` request";
inline constexpr const char* kFileRequired = "Bagian file wajib ada";
inline constexpr const char* kFileEmpty = "File cetak kosong";
inline constexpr const char* kFileTooLarge = "Ukuran file melebihi 48 MiB";
inline constexpr const char* kMetadataTooLarge = "Ukuran metadata melebihi 64 KiB";
// {} is the charset the metadata's bytes do not decode in ("UTF-8", "UTF-16LE", "UTF-16BE").
inline constexpr const char* kMetadataNotInCharset =
    "Teks metadata tidak valid dalam charset {}; foto ini tidak disimpan.";
inline constexpr const char* kUploadTimeout =
    "Upload tidak mengirim data selama 30 detik. Sambungkan ulang tablet lalu coba lagi.";
// The same code for a body that keeps coming, but too slowly (UploadPace).
inline constexpr const char* kUploadTooSlow =
    "Upload terlalu lambat: kurang dari 60 KiB dalam satu menit terakhir. Sambungkan ulang tablet lalu coba lagi.";
inline constexpr const char* kUploadBroken = "Upload terputus: {}";
inline constexpr const char* kJobInvalid = "Metadata cetakan tidak valid";
inline constexpr const char* kHashMismatch = "SHA-256 file tidak cocok";
inline constexpr const char* kMimeUnknown = "Format gambar tidak dikenali";
inline constexpr const char* kMimeNotAllowed = "Hanya JPEG, PNG, dan WebP yang didukung";
inline constexpr const char* kImageTooLarge = "Resolusi gambar melebihi 80 megapiksel";
inline constexpr const char* kImageUnreadable = "File gambar tidak dapat dibaca: {}";
inline constexpr const char* kImageBroken = "File gambar rusak: {}";
}  // namespace api_message

ApiError api_error(std::uint16_t status, std::string_view code, std::string_view message);

// Status `status`, Content-Type application/json, body {"code":..,"message":..}.
http::Response api_error_response(ApiError error);

// Shorthands for the errors raised in several places.
ApiError auth_required();
ApiError token_invalid();
ApiError internal_error(std::string_view message);
// 409 CLIENT_JOB_ID_REUSED naming the job stored under the clientJobId.
ApiError client_job_id_reused(std::string_view stored_job_id);

}  // namespace kestrova
