// Clinical checks and privacy tools: vital signs against adult ranges, known medication
// interactions, redaction of protected health information, AES-256-GCM encryption of text,
// and an append-only audit log that stores only a shortened hash of the patient identifier.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "internal/platform/error.h"
#include "internal/tools/base/tool.h"

namespace tools::agent {

// One vital sign's limits: the normal range [Low, High] and the critical bounds.
struct vitalRange {
  std::string Name;
  std::string Unit;
  double Low = 0;
  double High = 0;
  double CritLow = 0;
  double CritHigh = 0;
};

// Argument name -> range, seven entries; built on first use, read-only afterwards.
const std::map<std::string, vitalRange>& vitalRanges();

// vitals_check: each of the seven vitals given as a number, or as a text whose leading number
// is not zero, classed CRITICAL / WARNING / NORMAL; fails "no valid vital signs provided".
base::ToolResult toolVitalsCheck(const base::ToolArgs& args);
// medication_check: the known interactions among the comma-separated `medications`.
base::ToolResult toolMedicationCheck(const base::ToolArgs& args);
// anonymize: the eight redaction rules applied in order to `text`.
base::ToolResult toolAnonymize(const base::ToolArgs& args);
// encrypt_data: `action` encrypt / decrypt of `text` with `key` (64 hex digits), else
// CORVALEN_ENCRYPTION_KEY, else DROVEL_ENCRYPTION_KEY; there is no built-in key. Encrypted
// text is Base64 of a random 12-byte nonce, the ciphertext and its 16-byte tag. Keys are never
// logged.
base::ToolResult toolEncryptData(const base::ToolArgs& args);
// audit_log: appends {"action","details","patient_hash","timestamp","user"} as one line to
// logs/audit_medical.jsonl of the working folder; the patient is kept only as the first 8
// bytes of its SHA-256 in hexadecimal.
base::ToolResult toolAuditLog(const base::ToolArgs& args);

}  // namespace tools::agent
