#include <hadrel_lib/agent/context/situation_block.hpp>

#include <array>

#include <fmt/format.h>

#include <hadrel_agent_core/prompt/system_prompt.hpp>
#include <hadrel_core/history_visibility.hpp>
#include <hadrel_lib/tools/jobs/job_registry.hpp>
#include <hadrel_lib/tools/shell/shell_executors.hpp>
#include <hadrel_util/text.hpp>

namespace hadrel::app::agent_context {
namespace situation_block_detail {

using Texts = std::array<std::string_view, 11>;

constexpr std::array<Texts, 6> kSituationTexts = {{
    {"请综合整段对话、下列事实和工作区判断用户要什么；不要只根据最后一句字面意思下结论。",
     "语言契约：所有面向用户的过程说明、思考摘要、提问和最终答复，必须使用最近一条真正用户消息的主要自然语言；用户明确指定其他语言时服从指定语言。只有该消息全是路径、代码、数字或无法判断时，才回落宿主界面语言标签 `{host_language}`。不得因 system、技能、工具 schema、命令、代码或历史消息为英文而切换语言。",
     "字面约束：用户要求把引号内文字写入或替换到产物时必须逐字保留；需要解释时另起段落，不在原句中扩写。",
     "最近用户原话：", "、", "- outputs/：尚无交付文件", "- outputs/ 已有：{list}",
     "- 工作区内已有文件可直接改或另存；不要先问「沿用还是重做」。", "- 本会话已加载技能：{list}", "- 上轮：{note}",
     "- 本 run 已观察到写盘"},
    {"請綜合整段對話、下列事實和工作區判斷用戶要什麼；不要只根據最後一句字面意思下結論。",
     "語言契約：所有面向用戶的過程說明、思考摘要、提問和最終答覆，必須使用最近一條真正用戶消息的主要自然語言；用戶明確指定其他語言時服從指定語言。只有該消息全是路徑、代碼、數字或無法判斷時，才回落宿主介面語言標籤 `{host_language}`。不得因 system、技能、工具 schema、命令、代碼或歷史消息為英文而切換語言。",
     "字面約束：用戶要求把引號內文字寫入或替換到產物時必須逐字保留；需要解釋時另起段落，不在原句中擴寫。",
     "最近用戶原話：", "、", "- outputs/：尚無交付文件", "- outputs/ 已有：{list}",
     "- 工作區內已有文件可直接改或另存；不要先問「沿用還是重做」。", "- 本會話已載入技能：{list}", "- 上輪：{note}",
     "- 本 run 已觀察到寫盤"},
    {"Read the whole conversation, the facts below, and the workspace to decide what the user wants; do not conclude from the literal last sentence alone.",
     "Language contract: every user-facing progress note, thinking summary, question, and final answer must use the main natural language of the latest real user message; if the user explicitly names another language, follow it. Only when that message is entirely paths, code, numbers, or otherwise unjudgeable, fall back to the host UI language tag `{host_language}`. Do not switch language because system text, skills, tool schemas, commands, code, or history are in English.",
     "Literal constraint: when the user asks to write or replace quoted text into an artifact, keep it verbatim; if an explanation is needed, use a separate paragraph and do not expand the original sentence.",
     "Recent user wording:", ", ", "- outputs/: no deliverable file yet", "- outputs/ already has: {list}",
     "- Files already in the workspace can be edited in place or saved as a new copy; do not ask whether to reuse or redo first.",
     "- Skills already loaded in this session: {list}", "- Previous turn: {note}",
     "- A write to disk was observed in this run"},
    {"Lee toda la conversación, los hechos siguientes y el espacio de trabajo para decidir qué quiere el usuario; no concluyas solo por la última frase literal.",
     "Contrato de idioma: toda nota de progreso, resumen de razonamiento, pregunta y respuesta final dirigida al usuario debe usar el idioma natural principal del último mensaje real del usuario; si el usuario nombra explícitamente otro idioma, síguelo. Solo cuando ese mensaje sea por completo rutas, código, números o no se pueda juzgar, recurre a la etiqueta de idioma de la interfaz del host `{host_language}`. No cambies de idioma porque el texto del sistema, las habilidades, los esquemas de herramientas, los comandos, el código o el historial estén en inglés.",
     "Restricción literal: cuando el usuario pida escribir o reemplazar texto entre comillas en un artefacto, consérvalo literalmente; si hace falta una explicación, usa un párrafo aparte y no amplíes la frase original.",
     "Palabras recientes del usuario:", ", ", "- outputs/: aún no hay archivos entregables", "- outputs/ ya tiene: {list}",
     "- Los archivos que ya están en el espacio de trabajo se pueden editar en su sitio o guardar como una copia nueva; no preguntes primero si reutilizar o rehacer.",
     "- Habilidades ya cargadas en esta sesión: {list}", "- Turno anterior: {note}",
     "- Se observó una escritura en disco en esta ejecución"},
    {"会話全体、次の事実、ワークスペースを合わせて、ユーザーが何を求めているかを判断してください。最後の一文の字面だけで結論しないでください。",
     "言語契約：ユーザー向けの進捗説明、思考の要約、質問、最終回答はすべて、直近の実際のユーザーメッセージの主な自然言語を使うこと。ユーザーが別の言語を明示した場合はそれに従う。そのメッセージがすべてパス、コード、数字、または判断できない内容の場合に限り、ホスト UI の言語タグ `{host_language}` に戻る。system、スキル、ツールスキーマ、コマンド、コード、履歴が英語であることを理由に言語を切り替えてはならない。",
     "字義制約：ユーザーが引用符内の文字を成果物に書き込む・置き換えるよう求めた場合は一字一句そのまま保持すること。説明が必要なら段落を分け、元の文の中で書き足さない。",
     "直近のユーザーの言葉：", "、", "- outputs/：まだ納品ファイルはありません", "- outputs/ に既にあるもの：{list}",
     "- ワークスペースにある既存ファイルはそのまま編集するか別名で保存できます。「流用か作り直しか」を先に尋ねないでください。",
     "- このセッションで読み込み済みのスキル：{list}", "- 前のターン：{note}",
     "- この run でディスクへの書き込みが観測されました"},
    {"대화 전체, 아래 사실, 작업 공간을 함께 보고 사용자가 원하는 것을 판단하십시오. 마지막 문장의 글자만으로 결론 내리지 마십시오.",
     "언어 계약: 사용자에게 보이는 모든 진행 설명, 사고 요약, 질문, 최종 답변은 가장 최근의 실제 사용자 메시지의 주된 자연어를 사용해야 합니다. 사용자가 다른 언어를 명시하면 그 언어를 따릅니다. 해당 메시지가 모두 경로, 코드, 숫자이거나 판단할 수 없는 경우에만 호스트 UI 언어 태그 `{host_language}`로 돌아갑니다. system, 스킬, 도구 스키마, 명령, 코드 또는 기록이 영어라는 이유로 언어를 바꾸지 마십시오.",
     "문자 그대로의 제약: 사용자가 따옴표 안의 텍스트를 산출물에 쓰거나 바꾸도록 요청하면 글자 그대로 유지해야 합니다. 설명이 필요하면 별도 단락을 사용하고 원래 문장을 늘리지 마십시오.",
     "최근 사용자 원문:", ", ", "- outputs/: 아직 납품 파일이 없습니다", "- outputs/에 이미 있음: {list}",
     "- 작업 공간에 이미 있는 파일은 그대로 수정하거나 새 사본으로 저장할 수 있습니다. '재사용할지 다시 만들지'를 먼저 묻지 마십시오.",
     "- 이 세션에서 이미 로드된 스킬: {list}", "- 이전 턴: {note}", "- 이 run에서 디스크 쓰기가 관찰되었습니다"},
}};

std::string replace_placeholder(std::string_view text, std::string_view placeholder, std::string_view value) {
  std::string out(text);
  const auto at = out.find(placeholder);
  if (at != std::string::npos) out.replace(at, placeholder.size(), value);
  return out;
}

std::string joined(const std::vector<std::string>& items, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += separator;
    out += items[i];
  }
  return out;
}

}  // namespace situation_block_detail

std::string host_language_tag(std::string_view value) {
  std::string tag;
  for (char c : value) {
    const bool kept = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!kept || tag.size() == 24) break;
    tag.push_back(c);
  }
  return tag.empty() ? "und" : tag;
}

std::uint8_t situation_language_index(std::string_view tag) {
  std::string key = util::ascii_lower(tag);
  for (char& c : key) {
    if (c == '_') c = '-';
  }
  if (key == "en" || key == "en-us" || key == "en-gb") return 2;
  if (key == "es" || key == "es-es" || key == "es-mx") return 3;
  if (key == "ja" || key == "ja-jp") return 4;
  if (key == "ko" || key == "ko-kr") return 5;
  if (key == "cht" || key == "zh-tw" || key == "zh-hk" || key == "zh-hant") return 1;
  return 0;
}

std::string clip_message_line(std::string_view text) {
  std::string line(util::trim_unicode(text));
  // A line break (CR LF counting once) becomes one space.
  std::string joined_line;
  for (std::size_t i = 0; i < line.size(); ++i) {
    if (line[i] == '\r' && i + 1 < line.size() && line[i + 1] == '\n') continue;
    joined_line.push_back(line[i]);
  }
  line = std::move(joined_line);
  for (char& c : line) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  const std::u32string chars = util::code_points(line);
  if (chars.size() <= 160) return line;
  std::string clipped;
  for (std::size_t i = 0; i < 159; ++i) util::append_utf8(clipped, chars[i]);
  return clipped + "…";
}

std::vector<std::string> recent_user_wording(const std::vector<repos::MessageRecord>& history) {
  std::vector<std::string> lines;
  for (const auto& message : history) {
    if (core::is_user_authored_message(message.role, message.source, message.content)) {
      lines.push_back(clip_message_line(message.content));
    }
  }
  if (lines.size() > 4) lines.erase(lines.begin(), lines.end() - 4);
  return lines;
}

std::optional<std::string> previous_turn_note(const std::optional<std::string>& previous_status, bool outputs_empty,
                                              bool office_work_started) {
  if (previous_status) {
    if (*previous_status == "CANCELLED") {
      return "用户已取消上一轮。只处理本条用户消息；不要继续上一轮未完成的工具、页面或发布流程。";
    }
    return "未正常收口（" + *previous_status + "）";
  }
  if (outputs_empty && office_work_started) return "已开始办公工作，outputs/ 仍无交付文件";
  return std::nullopt;
}

std::string render_situation_block(const SituationInput& input) {
  using namespace situation_block_detail;
  const Texts& t = kSituationTexts[situation_language_index(input.host_language_tag)];
  std::vector<std::string> lines;
  lines.emplace_back(t[0]);
  lines.push_back(replace_placeholder(t[1], "{host_language}", input.host_language_tag));
  lines.emplace_back(t[2]);
  if (!input.recent_user_wording.empty()) {
    lines.emplace_back(t[3]);
    for (std::size_t i = 0; i < input.recent_user_wording.size(); ++i) {
      lines.push_back(fmt::format("{}. {}", i + 1, input.recent_user_wording[i]));
    }
  }
  if (!input.output_files.empty()) {
    lines.push_back(replace_placeholder(t[6], "{list}", joined(input.output_files, t[4])));
    lines.emplace_back(t[7]);
  } else {
    lines.emplace_back(t[5]);
  }
  if (!input.loaded_skills.empty()) lines.push_back(replace_placeholder(t[8], "{list}", joined(input.loaded_skills, t[4])));
  if (input.previous_turn_note && !util::is_blank(*input.previous_turn_note)) {
    lines.push_back(replace_placeholder(t[9], "{note}", *input.previous_turn_note));
  }
  if (input.write_observed) lines.emplace_back(t[10]);
  return agent_core::wrap_in_tag("situation", joined(lines, "\n"));
}

std::vector<std::string> take_background_job_notices(std::string_view session_id) {
  std::vector<std::string> notices;
  for (const auto& job : jobs::JobRegistry::instance().take_completion_notices(session_id)) {
    const std::string code = job.has_exit_code ? std::to_string(job.exit_code) : "?";
    notices.push_back(fmt::format("后台 job {} 已结束（exit code {}）。\n{}\n用 job_output 读尾部，勿 sleep 轮询。", job.job_id,
                                  code, shell_tool::exit_code_scope_note(job.exit_code_scope_cmd)));
  }
  return notices;
}

}  // namespace hadrel::app::agent_context
