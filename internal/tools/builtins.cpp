// The built-in catalogue groups: the agent file and utility tools, and the document and
// medical tools.
#include "internal/tools/agent/agent_files.h"
#include "internal/tools/agent/clinical.h"
#include "internal/tools/agent/medical_tools.h"
#include "internal/tools/agent/render.h"
#include "internal/tools/agent/scaffold.h"
#include "internal/tools/extract/hl7.h"
#include "internal/tools/extract/ocr.h"
#include "internal/tools/extract/pdfextract.h"
#include "internal/tools/extract/pdfrepair.h"
#include "internal/tools/registry.h"

namespace tools {

// Registers the general agent tools. Each Register call gives the tool's name, the description the
// model reads, its parameters as name and description pairs, a category (here filesystem, utility
// or shell) and the handler that runs it. The handlers live in the agent namespace; this function
// only catalogues them.
void Registry::registerBuiltins() {
  // read_file, write_file and list_dir each take a path. write_file's description warns the model
  // that it overwrites an existing file.
  Register("read_file", "Read the contents of a local file", {{"path", "File path to read"}}, "filesystem",
           agent::toolReadFile);
  Register("write_file", "Write content to a local file (creates or overwrites)",
           {{"path", "File path to write"}, {"content", "Content to write"}}, "filesystem",
           agent::toolWriteFile);
  Register("list_dir", "List files and directories in a path", {{"path", "Directory path to list"}},
           "filesystem", agent::toolListDir);
  // The description lists the operations and gives sample expressions, so the model sends one
  // infix expression as a string. Which syntax is really accepted is up to toolCalculate.
  Register("calculate", "Evaluate a simple math expression (add, subtract, multiply, divide, power)",
           {{"expression", "Math expression like '2 + 3' or '10 * 5'"}}, "utility", agent::toolCalculate);
  // The empty parameter list means the tool takes no arguments.
  Register("get_time", "Get the current date and time", {}, "utility", agent::toolGetTime);
  // The pattern is a glob searched for under directory. The examples show the form the model is
  // expected to send.
  Register("search_files", "Search for files matching a glob pattern in a directory",
           {{"directory", "Base directory to search"}, {"pattern", "Glob pattern (e.g. *.go, *.py)"}},
           "filesystem", agent::toolSearchFiles);
  // This long text is the model's only account of the sandbox modes, the root namespace and the
  // 120 s limit. Those are carried out by toolRunCommand, not here, so a change to that handler's
  // limits needs the same change in this text. working_dir is optional, as its description says.
  Register("run_command",
           "Execute a shell command and return combined stdout+stderr. Use to run scripts, compile code, "
           "install packages, test programs, etc. Commands run relative to working_dir if provided. "
           "Safe mode refuses destructive commands, package installs and network commands by their usual "
           "words, and runs every other command where the kernel keeps it off every network (no address but "
           "a loopback of its own, no local socket another program made) and lets it write, create, rename "
           "or remove files only inside the workspace and a temporary folder of its own (TMPDIR); it can "
           "still read what your account can. Medical strict mode refuses network commands by their usual "
           "words and runs every other command off every network in the same way; it does not limit which "
           "files the command changes. Where the system cannot make that box, the mode runs nothing and "
           "says which step failed. Run as root, every command runs in a user namespace of its own, with no "
           "capability over anything outside it. A command is stopped after 120 s together with what it "
           "started in its process group; a program it starts in a session of its own (setsid) escapes "
           "that limit.",
           {{"command",
             "Shell command to execute (e.g. 'python script.py', 'go build .', 'pip install requests')"},
            {"working_dir", "Directory to run the command in (optional)"}},
           "shell", agent::toolRunCommand);
  // create_dir promises to make parent directories too. delete promises only files and empty
  // directories, so the model should not expect it to remove a tree.
  Register("create_dir", "Create a directory (and any parent directories) at the given path",
           {{"path", "Directory path to create"}}, "filesystem", agent::toolCreateDir);
  Register("delete", "Delete a file or empty directory at the given path", {{"path", "Path to delete"}},
           "filesystem", agent::toolDelete);
  // done signals the end of the task from the model's side. Its single summary argument carries
  // the account of what was done.
  Register("done", "Signal that the task is complete. Provide a summary of what was accomplished.",
           {{"summary", "Brief summary of what was done"}}, "utility", agent::toolDone);
  // The recipe tool takes one path. The rule that the JSON file lies inside the workspace and
  // holds workflow_id and tasks is only stated to the model here; any check of it belongs to the
  // handler.
  Register("run_gorrin_recipe",
           "Execute a Gorrin Hollet workflow recipe. The recipe must be a valid JSON file inside the "
           "workspace containing workflow_id and tasks.",
           {{"path", "Path to the JSON workflow file inside the workspace (e.g. 'my_workflow.json')"}},
           "utility", agent::toolRunGorrinRecipe);
}

// Registers the document, medical and security tools as a group of their own. The PDF and HL7
// handlers come from the extract namespace, the rest from agent.
void Registry::registerMedicalTools() {
  // Both PDF tools take a single path. pdf_extract returns plain text, and pdf_diagnose reports on
  // a malformed file.
  Register("pdf_extract", "Extract all text from a PDF file. Returns plain text content.",
           {{"path", "Path to the PDF file"}}, "document", extract::toolPDFExtract);
  Register("pdf_diagnose",
           "Inspect a malformed PDF and explain what Corvalen can repair, what text is still recoverable, "
           "and what the user must do if repair is not possible.",
           {{"path", "Path to the PDF file"}}, "document", extract::toolPDFDiagnose);
  // Only type and patient_name lack the (optional) mark. That mark is plain description text, so
  // which fields may really be left out, and what the default date is, follow from
  // toolChartTemplate.
  Register("chart_template",
           "Generate a structured medical chart (SOAP note, H&P, or progress note) from provided fields. "
           "Returns formatted text.",
           {{"type", "Chart type: soap, hp (history & physical), progress"},
            {"patient_name", "Patient name (will be included in header)"},
            {"date", "(optional) Date string, defaults to today"},
            {"chief_complaint", "(optional) Chief complaint / reason for visit"},
            {"subjective", "(optional) Subjective findings — patient's own words, symptoms"},
            {"objective", "(optional) Objective findings — vitals, exam, labs"},
            {"assessment", "(optional) Assessment / diagnosis"},
            {"plan", "(optional) Plan / treatment / follow-up"},
            {"history", "(optional) For H&P: medical history"},
            {"physical_exam", "(optional) For H&P: physical exam findings"},
            {"medications", "(optional) Current medications"},
            {"allergies", "(optional) Known allergies"},
            {"notes", "(optional) Additional notes"}},
           "medical", agent::toolChartTemplate);
  // limit defaults to 10 according to its description.
  Register(
      "icd10_lookup",
      "Search ICD-10 diagnosis codes by keyword or code prefix. Returns matching codes with descriptions.",
      {{"query", "Search term (symptom, diagnosis, or ICD-10 code prefix)"},
       {"limit", "(optional) Max results to return, default 10"}},
      "medical", agent::toolICD10Lookup);
  // The description states the limits of the redaction, that names and street addresses are left
  // as they are, so the model does not treat the output as free of every identifier.
  Register("anonymize",
           "Redact Protected Health Information (PHI) from text. Replaces SSN, MRN, dates of birth, phone "
           "numbers, and emails with [REDACTED] tags. Names and street addresses are not redacted.",
           {{"text", "Text to anonymize"}}, "security", agent::toolAnonymize);
  // patient_name is the only field not marked optional. Dates are asked for in YYYY-MM-DD form.
  Register(
      "fhir_export",
      "Generate a FHIR R4 Bundle (JSON) from structured patient/encounter data. Returns valid FHIR JSON.",
      {{"patient_name", "Patient full name"},
       {"patient_dob", "(optional) Date of birth (YYYY-MM-DD)"},
       {"patient_gender", "(optional) Gender: male, female, other, unknown"},
       {"encounter_date", "(optional) Encounter date, defaults to today"},
       {"diagnosis", "(optional) Primary diagnosis text"},
       {"icd10_code", "(optional) ICD-10 code for the diagnosis"},
       {"notes", "(optional) Clinical notes text"}},
      "medical", agent::toolFHIRExport);
  // The tool takes one message string, with segments separated by newlines and fields by pipes, as
  // the parameter describes.
  Register("hl7_parse",
           "Parse an HL7 v2.x message (pipe-delimited) into structured JSON. Handles ADT, ORM, ORU, and "
           "other message types.",
           {{"message", "Raw HL7 v2.x message text (pipe-delimited segments separated by newlines)"}},
           "medical", extract::toolHL7Parse);
  // Every vital is optional. The units (BPM, mmHg, Fahrenheit, breaths/min, percent, mg/dL) are
  // fixed only by these descriptions, so the model must convert values before calling.
  Register("vitals_check",
           "Check patient vital signs against normal adult ranges. Returns status (normal/warning/critical) "
           "for each vital.",
           {{"heart_rate", "(optional) Heart rate in BPM"},
            {"systolic_bp", "(optional) Systolic blood pressure mmHg"},
            {"diastolic_bp", "(optional) Diastolic blood pressure mmHg"},
            {"temperature", "(optional) Temperature in Fahrenheit"},
            {"respiratory", "(optional) Respiratory rate breaths/min"},
            {"o2_saturation", "(optional) Oxygen saturation percentage"},
            {"blood_glucose", "(optional) Blood glucose mg/dL"}},
           "medical", agent::toolVitalsCheck);
  // All medications go in one comma-separated string, not a list.
  Register("medication_check",
           "Check a list of medications for known dangerous interactions. Returns warnings for any flagged "
           "combinations.",
           {{"medications", "Comma-separated list of medication names to check for interactions"}}, "medical",
           agent::toolMedicationCheck);
  // action picks encrypt or decrypt, and for decrypt, text holds the base64 ciphertext. key is a
  // 32-byte hex key; when it is left out, the key comes from the environment variable the
  // description names.
  Register("encrypt_data",
           "Encrypt or decrypt text using AES-256-GCM. For encrypting PHI at rest. Uses "
           "CORVALEN_ENCRYPTION_KEY env var or a provided key.",
           {{"action", "encrypt or decrypt"},
            {"text", "Text to encrypt or base64 ciphertext to decrypt"},
            {"key", "(optional) 32-byte hex key. If omitted, uses CORVALEN_ENCRYPTION_KEY env var."}},
           "security", agent::toolEncryptData);
  // Only action is required. The description promises that the patient identifier is hashed, which
  // toolAuditLog has to keep true.
  Register("audit_log",
           "Write an entry to the audit log for medical records. Use for recording data access, PHI "
           "operations, and clinical decisions.",
           {{"action", "What was done (e.g. 'pdf_accessed', 'chart_created', 'phi_exported')"},
            {"user", "(optional) Who did it (clinician name or system)"},
            {"patient", "(optional) Patient identifier (will be hashed for privacy)"},
            {"details", "(optional) Additional details about the action"}},
           "security", agent::toolAuditLog);
}

}  // namespace tools
