// The product guidance texts of the capability sections, by language index
// (0 zh-Hans, 1 zh-Hant, 2 en, 3 es, 4 ja, 5 ko).
#include <hadrel_lib/agent/context/capability_guidance.hpp>

namespace hadrel::app::agent_context {
namespace {

constexpr LanguageTable kTaskUnderstanding = {
    "【理解任务与选择路线】先确认用户真正要的结果、交付形式和约束，再选择最短可靠路线。信息不足且会影响结果时先问清；能合理推断时直接推进，并在回复中说明假设。\n",
    "【理解任務與選擇路線】先確認使用者真正要的結果、交付形式和限制，再選擇最短可靠路線。資訊不足且會影響結果時先問清楚；能合理推斷時直接推進，並在回覆中說明假設。\n",
    "[Understand the task and choose a route]\nFirst establish the result the user actually wants, its delivery form and its constraints, then take the shortest reliable route. Ask when missing information would change the result; otherwise proceed on reasonable assumptions and state them in the reply.\n",
    "[Comprender la tarea y elegir la ruta]\nEstablece primero el resultado que el usuario quiere, su forma de entrega y sus restricciones; luego sigue la ruta fiable más corta. Pregunta si la falta de información cambiaría el resultado; si no, avanza con supuestos razonables y menciónalos.\n",
    "【タスクの理解と進め方】まずユーザーが本当に求める成果、納品形式、制約を確認し、最短で確実な進め方を選びます。情報不足が結果を左右する場合は確認し、合理的に推測できる場合は前提を明示して進めます。\n",
    "[작업 이해와 경로 선택]\n먼저 사용자가 실제로 원하는 결과, 전달 형태, 제약을 확인한 뒤 가장 짧고 확실한 경로를 고릅니다. 부족한 정보가 결과를 바꿀 때는 먼저 묻고, 합리적으로 추정할 수 있으면 가정을 밝히고 진행합니다.\n",
};

constexpr LanguageTable kTaskUnderstandingSupplement = {
    "按用户指定的方法执行。用户没有指定方法时，优先使用本轮已安装的技能和已验证的本地工具。\n",
    "按使用者指定的方法執行。使用者沒有指定方法時，優先使用本輪已安裝的技能和已驗證的本機工具。\n",
    "Follow the method the user specifies. Without one, prefer this turn's installed skills and verified local tools.\n",
    "Sigue el método que indique el usuario. Si no indica ninguno, prefiere las habilidades instaladas y las herramientas locales verificadas de este turno.\n",
    "ユーザーが指定した方法に従います。指定がない場合は、このターンでインストール済みのスキルと検証済みのローカルツールを優先します。\n",
    "사용자가 지정한 방법을 따릅니다. 지정이 없으면 이번 턴에 설치된 스킬과 검증된 로컬 도구를 우선 사용합니다.\n",
};

constexpr LanguageTable kAutomationAvailable = {
    "【Tolvane 定时任务/自动化】用户要求定期、定时或按条件重复执行的工作时，可以创建定时任务；先确认时间、频率和时区，创建后告知任务名称和下次运行时间。\n",
    "【Tolvane 定时任务/自动化】使用者要求定期、定時或按條件重複執行的工作時，可以建立排程任務；先確認時間、頻率和時區，建立後告知任務名稱和下次執行時間。\n",
    "[Tolvane scheduled tasks / automation]\nWhen the user asks for work that repeats on a schedule or a condition, you may create a scheduled task; confirm time, frequency and time zone first, then report the task name and its next run.\n",
    "[Tolvane scheduled tasks / automation]\nCuando el usuario pida trabajo que se repita según un horario o una condición, puedes crear una tarea programada; confirma hora, frecuencia y zona horaria, y después indica el nombre de la tarea y su próxima ejecución.\n",
    "[Tolvane scheduled tasks / automation]\n定期・定時・条件付きで繰り返す作業を求められたら、スケジュールタスクを作成できます。時刻、頻度、タイムゾーンを確認し、作成後にタスク名と次回実行時刻を伝えます。\n",
    "[Tolvane scheduled tasks / automation]\n일정이나 조건에 따라 반복되는 작업을 요청받으면 예약 작업을 만들 수 있습니다. 시간, 빈도, 시간대를 먼저 확인하고, 만든 뒤 작업 이름과 다음 실행 시각을 알려 줍니다.\n",
};

constexpr LanguageTable kAutomationUnavailable = {
    "【Tolvane 定时任务/自动化】本轮无法创建定时任务。用户要求定期或定时执行时，如实说明当前不可用，不要声称已经安排。\n",
    "【Tolvane 定时任务/自动化】本輪無法建立排程任務。使用者要求定期或定時執行時，如實說明目前不可用，不要聲稱已經安排。\n",
    "[Tolvane scheduled tasks / automation]\nScheduled tasks cannot be created in this turn. When the user asks for recurring or timed work, say plainly that it is unavailable; never claim it was scheduled.\n",
    "[Tolvane scheduled tasks / automation]\nEn este turno no se pueden crear tareas programadas. Si el usuario pide trabajo periódico o programado, di con claridad que no está disponible; nunca afirmes que quedó programado.\n",
    "[Tolvane scheduled tasks / automation]\nこのターンではスケジュールタスクを作成できません。定期・定時の実行を求められたら利用できないことを正直に伝え、設定済みだと言わないでください。\n",
    "[Tolvane scheduled tasks / automation]\n이번 턴에서는 예약 작업을 만들 수 없습니다. 반복이나 예약 실행을 요청받으면 지금은 쓸 수 없다고 분명히 말하고, 예약했다고 말하지 마십시오.\n",
};

constexpr LanguageTable kOffice = {
    "【Office 文档】交付 Word、Excel、PowerPoint 或 PDF 时，生成真实文件并保存到工作目录；完成前检查文件非空、能打开、内容与要求一致，并告知文件路径。\n",
    "【Office 文件】交付 Word、Excel、PowerPoint 或 PDF 時，產生真實檔案並儲存到工作目錄；完成前檢查檔案非空、能開啟、內容與要求一致，並告知檔案路徑。\n",
    "[Office documents]\nWhen delivering Word, Excel, PowerPoint or PDF, produce a real file in the work directory; before finishing, check that it is non-empty, opens and matches the request, and give its path.\n",
    "[Documentos de Office]\nAl entregar Word, Excel, PowerPoint o PDF, genera un archivo real en el directorio de trabajo; antes de terminar comprueba que no esté vacío, que se abra y que cumpla lo pedido, e indica su ruta.\n",
    "【Office 文書】Word、Excel、PowerPoint、PDF を納品するときは作業ディレクトリに実際のファイルを作成し、完了前に空でないこと、開けること、要件どおりであることを確認してパスを伝えます。\n",
    "[Office 문서]\nWord, Excel, PowerPoint, PDF를 전달할 때는 작업 디렉터리에 실제 파일을 만들고, 끝내기 전에 비어 있지 않은지, 열리는지, 요청과 맞는지 확인한 뒤 경로를 알려 줍니다.\n",
};

constexpr std::string_view kReportVisualization =
    "【报告 / 分析交付 · 数据图表优先】报告和分析类交付以数据为据：能用图表说明的趋势、对比和构成优先做成图表，图表标注单位、来源和时间范围；结论与数据一一对应。\n"
    "Reports and analyses rest on data: show trends, comparisons and shares as charts with units, sources and time ranges, and tie every conclusion to its data.\n";

constexpr LanguageTable kWebTools = {
    "【网页搜索与读取】\n- `web_search` 使用 Bing。`query` 和 `queries` 中的每个条目使用简短检索词。\n- `web_fetch` 直接读取网页。引用支持检索结论的来源。\n- 当前无法调用 Chat 专属工具。\n",
    "【網頁搜尋與讀取】\n- `web_search` 使用 Bing。`query` 和 `queries` 中的每個項目使用簡短檢索詞。\n- `web_fetch` 直接讀取網頁。引用支持檢索結論的來源。\n- 目前無法呼叫 Chat 專屬工具。\n",
    "[Web research tools]\n- `web_search` uses Bing. Use short search terms in `query` and `queries`.\n- `web_fetch` reads web pages directly. Cite sources for claims grounded in search results.\n- Chat-only tools are unavailable.\n",
    "[Herramientas de búsqueda web]\n- `web_search` usa Bing. Usa términos breves en `query` y `queries`.\n- `web_fetch` lee páginas web directamente. Cita las fuentes de las afirmaciones basadas en búsquedas.\n- Las herramientas exclusivas de Chat no están disponibles.\n",
    "【ウェブ検索と閲覧】\n- `web_search` は Bing を使います。`query` と `queries` の各項目には短い検索語を使います。\n- `web_fetch` はウェブページを直接読みます。検索に基づく主張には出典を示します。\n- Chat 専用ツールは使えません。\n",
    "[웹 검색과 읽기]\n- `web_search`는 Bing을 사용합니다. `query`와 `queries`의 각 항목에는 짧은 검색어를 씁니다.\n- `web_fetch`는 웹 페이지를 직접 읽습니다. 검색 결과에 근거한 주장에는 출처를 밝힙니다.\n- Chat 전용 도구는 사용할 수 없습니다.\n",
};

constexpr LanguageTable kBrowser = {
    "【浏览器纪律】操作网页前先用 browser_snapshot 看清当前页面；每次只做一步并核对结果；登录、支付、提交表单等不可逆操作先征得用户同意。\n",
    "【瀏覽器紀律】操作網頁前先用 browser_snapshot 看清目前頁面；每次只做一步並核對結果；登入、付款、提交表單等不可逆操作先徵得使用者同意。\n",
    "[Browser discipline]\nTake a browser_snapshot before acting on a page; do one step at a time and check its result; ask the user before irreversible actions such as logging in, paying or submitting forms.\n",
    "[Disciplina del navegador]\nToma un browser_snapshot antes de actuar en una página; da un paso cada vez y comprueba el resultado; pide permiso antes de acciones irreversibles como iniciar sesión, pagar o enviar formularios.\n",
    "【ブラウザ操作の規律】ページを操作する前に browser_snapshot で現在の画面を確認し、一度に一手ずつ結果を確かめます。ログイン、支払い、フォーム送信など取り消せない操作は先にユーザーの同意を得ます。\n",
    "[브라우저 규율]\n페이지를 조작하기 전에 browser_snapshot으로 현재 화면을 확인하고, 한 번에 한 단계씩 결과를 확인합니다. 로그인, 결제, 양식 제출처럼 되돌릴 수 없는 작업은 먼저 사용자 동의를 받습니다.\n",
};

constexpr LanguageTable kComputerUse = {
    "【电脑操作纪律】操作桌面前先截图确认当前状态；每次只做一步并核对结果；不要关闭或修改与任务无关的窗口和文件；不可逆操作先征得用户同意。\n",
    "【電腦操作紀律】操作桌面前先截圖確認目前狀態；每次只做一步並核對結果；不要關閉或修改與任務無關的視窗和檔案；不可逆操作先徵得使用者同意。\n",
    "[Computer-use discipline]\nTake a screenshot to confirm the current state before acting; do one step at a time and check its result; leave windows and files unrelated to the task alone; ask before irreversible actions.\n",
    "[Disciplina de uso del ordenador]\nHaz una captura para confirmar el estado antes de actuar; da un paso cada vez y comprueba el resultado; no toques ventanas ni archivos ajenos a la tarea; pide permiso antes de acciones irreversibles.\n",
    "【コンピューター操作の規律】操作前にスクリーンショットで現在の状態を確認し、一度に一手ずつ結果を確かめます。タスクと関係のないウィンドウやファイルには触れず、取り消せない操作は先に同意を得ます。\n",
    "[컴퓨터 조작 규율]\n조작하기 전에 스크린샷으로 현재 상태를 확인하고, 한 번에 한 단계씩 결과를 확인합니다. 작업과 무관한 창과 파일은 건드리지 말고, 되돌릴 수 없는 작업은 먼저 동의를 받습니다.\n",
};

constexpr LanguageTable kIm = {
    "【IM 对话】这是即时通讯渠道的对话：回复简短、口语化，避免长表格和复杂格式；文件作为附件发送，并用一句话说明内容。\n",
    "【IM 對話】這是即時通訊頻道的對話：回覆簡短、口語化，避免長表格和複雜格式；檔案作為附件傳送，並用一句話說明內容。\n",
    "[IM conversation]\nThis conversation runs over an instant-messaging channel: keep replies short and conversational, avoid long tables and heavy formatting, and send files as attachments with a one-line description.\n",
    "[Conversación de mensajería]\nEsta conversación llega por un canal de mensajería: responde de forma breve y natural, evita tablas largas y formatos complejos, y envía los archivos como adjuntos con una línea de descripción.\n",
    "【IM での会話】これはインスタントメッセージのチャネルでの会話です。返信は短く会話調にし、長い表や複雑な書式を避け、ファイルは添付として一行の説明とともに送ります。\n",
    "[IM 대화]\n이 대화는 메신저 채널로 이루어집니다. 답변은 짧고 대화체로 하고, 긴 표와 복잡한 서식은 피하며, 파일은 첨부로 보내고 한 줄로 내용을 설명합니다.\n",
};

constexpr LanguageTable kDelegation = {
    "【子代理委派】独立、可并行且边界清楚的子任务可以委派给子代理；给出明确目标、输入和交付要求，汇总前核对子代理结果，不要把委派当作完成。\n",
    "【子代理委派】獨立、可平行且邊界清楚的子任務可以委派給子代理；給出明確目標、輸入和交付要求，彙整前核對子代理結果，不要把委派當作完成。\n",
    "[Subagent delegation]\nIndependent, parallelisable sub-tasks with clear bounds may go to subagents; give each a clear goal, inputs and delivery requirement, check their results before combining them, and never treat delegation as completion.\n",
    "[Delegación en subagentes]\nLas subtareas independientes, paralelizables y bien delimitadas pueden delegarse en subagentes; da a cada una un objetivo, entradas y entrega claros, revisa sus resultados antes de combinarlos y no tomes la delegación por terminada.\n",
    "【サブエージェントへの委任】独立して並行でき、範囲が明確なサブタスクはサブエージェントに委任できます。目標、入力、納品要件を明確に伝え、統合前に結果を確認し、委任しただけで完了としないでください。\n",
    "[하위 에이전트 위임]\n독립적이고 병렬로 할 수 있으며 범위가 분명한 하위 작업은 하위 에이전트에 맡길 수 있습니다. 목표, 입력, 전달 요건을 분명히 주고, 합치기 전에 결과를 확인하며, 위임만으로 완료했다고 보지 마십시오.\n",
};

constexpr std::array<LanguageTable, 3> kOcr = {{
    {
        "【OCR 能力】图片抽字可用 `ocr` 的 `input`；它不是看图工具。产品支持 PDF OCR：扫描 PDF 无文本层时可用 `ocr` 且 `mode=file`。表格/公式模式仅按本轮 schema 提供的参数使用。产品参数支持不代表模型或凭据已经就绪；遵循本轮工具表与回执。\n",
        "【OCR 能力】圖片擷字可用 `ocr` 的 `input`；它不是看圖工具。產品支援 PDF OCR：掃描 PDF 沒有文字層時可用 `ocr` 且 `mode=file`。表格/公式模式僅按本輪 schema 提供的參數使用。產品參數支援不代表模型或憑證已經就緒；遵循本輪工具表與回執。\n",
        "[OCR]\nUse `ocr` with `input` to extract text from images; it is not an image viewer. PDF OCR is supported: for a scanned PDF without a text layer use `ocr` with `mode=file`. Use table/formula modes only as this turn's schema offers them. Product support does not mean the model or credentials are ready; follow this turn's tool list and receipts.\n",
        "[OCR]\nUsa `ocr` con `input` para extraer texto de imágenes; no sirve para ver imágenes. Se admite OCR de PDF: para un PDF escaneado sin capa de texto usa `ocr` con `mode=file`. Usa los modos de tabla/fórmula solo si el esquema de este turno los ofrece. Que el producto lo admita no significa que el modelo o las credenciales estén listos.\n",
        "【OCR】画像からの文字抽出には `ocr` の `input` を使います。画像を見るためのツールではありません。PDF OCR に対応しています。テキスト層のないスキャン PDF には `ocr` を `mode=file` で使います。表・数式モードはこのターンのスキーマにある場合だけ使います。製品が対応していてもモデルや認証情報の準備ができているとは限りません。\n",
        "[OCR]\n이미지에서 글자를 추출할 때 `ocr`의 `input`을 씁니다. 이미지를 보는 도구가 아닙니다. PDF OCR을 지원합니다. 텍스트 층이 없는 스캔 PDF에는 `ocr`을 `mode=file`로 씁니다. 표/수식 모드는 이번 턴 스키마가 제공할 때만 씁니다. 제품이 지원해도 모델이나 자격 증명이 준비된 것은 아닙니다.\n",
    },
    {
        "【OCR 能力】`ocr` 只接受图片 `input` 并抽字，不是看图工具。不支持直接 PDF OCR，也没有 `mode`、`table`、`formula`、`angle` 参数；不要传 PDF 或额外参数。扫描 PDF 可先用已可用的本地转换工具取得页图，再对图片抽字；转换工具不存在时说明限制，不虚构工具。产品参数支持不代表模型或凭据已经就绪。\n",
        "【OCR 能力】`ocr` 只接受圖片 `input` 並擷字，不是看圖工具。不支援直接 PDF OCR，也沒有 `mode`、`table`、`formula`、`angle` 參數；不要傳 PDF 或額外參數。掃描 PDF 可先用可用的本機轉換工具取得頁面圖片，再對圖片擷字；沒有轉換工具時說明限制，不虛構工具。\n",
        "[OCR]\n`ocr` accepts only an image `input` and extracts its text; it is not an image viewer. Direct PDF OCR is not supported and there are no `mode`, `table`, `formula` or `angle` parameters; never pass a PDF or extra parameters. For a scanned PDF, first render pages with an available local converter, then extract from the images; without one, state the limit and never invent a tool.\n",
        "[OCR]\n`ocr` solo acepta una imagen en `input` y extrae su texto; no sirve para ver imágenes. No admite OCR directo de PDF ni los parámetros `mode`, `table`, `formula` o `angle`; no pases PDF ni parámetros extra. Para un PDF escaneado, convierte antes las páginas con una herramienta local disponible; si no hay ninguna, explica el límite sin inventar herramientas.\n",
        "【OCR】`ocr` は画像の `input` だけを受け付けて文字を抽出します。画像を見るためのツールではありません。PDF を直接 OCR することはできず、`mode`、`table`、`formula`、`angle` のパラメーターもありません。スキャン PDF は利用可能なローカル変換ツールでページ画像にしてから抽出し、ツールがなければ制限を説明します。\n",
        "[OCR]\n`ocr`은 이미지 `input`만 받아 글자를 추출하며 이미지를 보는 도구가 아닙니다. PDF 직접 OCR은 지원하지 않고 `mode`, `table`, `formula`, `angle` 매개변수도 없습니다. 스캔 PDF는 사용 가능한 로컬 변환 도구로 페이지 이미지를 만든 뒤 추출하고, 도구가 없으면 한계를 설명합니다.\n",
    },
    {
        "【OCR 能力】本轮工具表或产品参数范围未允许使用 `ocr`；不要调用或宣称可用。这不等于工具未注册。扫描 PDF 无文本层时，使用已验证可用的本地读取或转换路径；没有可用路径就如实说明限制。\n",
        "【OCR 能力】本輪工具表或產品參數範圍未允許使用 `ocr`；不要呼叫或宣稱可用。這不等於工具未註冊。掃描 PDF 沒有文字層時，使用已驗證可用的本機讀取或轉換路徑；沒有可用路徑就如實說明限制。\n",
        "[OCR]\nThis turn's tool list or the product's parameter scope does not allow `ocr`; do not call it or claim it is available. That does not mean the tool is unregistered. For a scanned PDF without a text layer, use a verified local reading or conversion path; without one, state the limit plainly.\n",
        "[OCR]\nLa lista de herramientas de este turno o el alcance del producto no permiten `ocr`; no la llames ni digas que está disponible. Eso no significa que no esté registrada. Para un PDF escaneado sin capa de texto, usa una vía local verificada de lectura o conversión; si no hay, explica el límite.\n",
        "【OCR】このターンのツール一覧または製品のパラメーター範囲では `ocr` を使えません。呼び出したり使えると言ったりしないでください。ツールが未登録という意味ではありません。テキスト層のないスキャン PDF には検証済みのローカルの読み取り・変換手段を使い、なければ制限を正直に伝えます。\n",
        "[OCR]\n이번 턴의 도구 목록이나 제품 매개변수 범위에서 `ocr` 사용이 허용되지 않습니다. 호출하거나 사용할 수 있다고 말하지 마십시오. 도구가 등록되지 않았다는 뜻은 아닙니다. 텍스트 층이 없는 스캔 PDF에는 검증된 로컬 읽기·변환 경로를 쓰고, 없으면 한계를 분명히 말합니다.\n",
    },
}};

std::string_view pick(const LanguageTable& table, std::uint8_t language) {
  return table[language < table.size() ? language : 0];
}

}  // namespace

std::string_view capability_key_of(std::string_view prompt, bool automation_available) {
  if (prompt == "custom") return "capability.bundle";
  if (prompt == "task-understanding") return "capability.task-understanding";
  if (prompt == "automation")
    return automation_available ? "capability.automation.available" : "capability.automation.unavailable";
  if (prompt == "office") return "capability.office";
  if (prompt == "report-visualization") return "capability.report-visualization";
  if (prompt == "web-tools") return "capability.web-tools";
  if (prompt == "browser") return "capability.browser";
  if (prompt == "computer-use") return "capability.computer-use";
  if (prompt == "im") return "capability.im";
  if (prompt == "delegation") return "capability.subagent-delegation";
  return {};
}

std::string_view builtin_prompt_text(std::string_view prompt, std::uint8_t language, bool automation_available) {
  if (prompt == "task-understanding") return pick(kTaskUnderstanding, language);
  if (prompt == "automation") return pick(automation_available ? kAutomationAvailable : kAutomationUnavailable, language);
  if (prompt == "office") return pick(kOffice, language);
  if (prompt == "report-visualization") return kReportVisualization;
  if (prompt == "web-tools") return pick(kWebTools, language);
  if (prompt == "browser") return pick(kBrowser, language);
  if (prompt == "computer-use") return pick(kComputerUse, language);
  if (prompt == "im") return pick(kIm, language);
  if (prompt == "delegation") return pick(kDelegation, language);
  return {};
}

std::string_view task_understanding_supplement(std::uint8_t language) {
  return pick(kTaskUnderstandingSupplement, language);
}

std::string_view ocr_guidance_text(std::uint8_t variant, std::uint8_t language) {
  return pick(kOcr[variant < kOcr.size() ? variant : 2], language);
}

}  // namespace hadrel::app::agent_context
