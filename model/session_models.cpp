#include "model/session_models.h"

#include "model/record_writer.h"

namespace vexol::model {

void InitEventModel::appendJson(std::string& out) const { writeRecord(out, event_); }
void ShutdownEventModel::appendJson(std::string& out) const { writeRecord(out, event_); }
void DiagnosticModel::appendJson(std::string& out) const { writeRecord(out, event_); }
void SystemStartModel::appendJson(std::string& out) const { writeRecord(out, event_); }
void SystemStopModel::appendJson(std::string& out) const { writeRecord(out, event_); }
void SystemSampleModel::appendJson(std::string& out) const { writeRecord(out, event_); }
void ScopeBeginModel::appendJson(std::string& out) const { writeRecord(out, event_); }
void ScopeEndModel::appendJson(std::string& out) const { writeRecord(out, event_); }

}  // namespace vexol::model
