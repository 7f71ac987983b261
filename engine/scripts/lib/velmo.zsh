# Shared steps of the platform scripts (sourced by the *.command files).
# Progress lines go to stdout, where the desktop app shows them live;
# a failure also goes to stderr and ends the script with status 1.

VELMO_ENGINE_DIR=${${(%):-%x}:A:h:h:h}
VELMO_CLI=$VELMO_ENGINE_DIR/src/cli.mjs

velmo_say() { print -r -- "[Velmo] $*" }

velmo_pause() {
  # Double-clicked .command files open a Terminal window; keep it open to read.
  [[ ${VELMO_NO_PAUSE:-} == 1 ]] && return
  print -r -- "按回车键关闭窗口…"
  read -r _
}

velmo_fail() {
  velmo_say "失败：$*"
  print -u2 -r -- "$*"
  velmo_pause
  exit 1
}

velmo_find_node() {
  local candidate
  for candidate in "${VELMO_NODE_PATH:-}" "${commands[node]:-}" /opt/homebrew/bin/node /usr/local/bin/node; do
    [[ -n $candidate && -x $candidate ]] && { VELMO_NODE=$candidate; return 0 }
  done
  velmo_fail "找不到 Node.js（可用 VELMO_NODE_PATH 指定 node 的路径）"
}

velmo_label() {
  case $1 in
    codex) REPLY='Codex (ChatGPT)' ;;
    doubao) REPLY='豆包' ;;
    workbuddy) REPLY='WorkBuddy' ;;
    trae) REPLY='Trae CN' ;;
    qianwen) REPLY='千问' ;;
    deepseek) REPLY='DeepSeek' ;;
    *) velmo_fail "未知的宿主：$1" ;;
  esac
}

velmo_port() {
  local var="VELMO_${(U)1}_SKIN_PORT" fallback
  case $1 in
    codex) fallback=9341 ;; workbuddy) fallback=9342 ;; trae) fallback=9343 ;;
    doubao) fallback=9344 ;; qianwen) fallback=9345 ;; deepseek) fallback=9346 ;;
  esac
  REPLY=${(P)var:-$fallback}
  [[ $REPLY == <1-65535> ]] || velmo_fail "$var 不是有效的端口：$REPLY"
}

# Run one engine command; its JSON answer lands in REPLY.
velmo_engine() {
  local errfile=${TMPDIR:-/tmp}/velmo-engine-$$.err out rc
  out=$("$VELMO_NODE" "$VELMO_CLI" "$@" 2>"$errfile")
  rc=$?
  local err="$(<$errfile)"
  rm -f -- "$errfile"
  (( rc == 0 )) || velmo_fail "${err:-engine $1 exited with status $rc}"
  REPLY=$out
}

velmo_setup() {
  velmo_find_node
  velmo_label $1; VELMO_LABEL=$REPLY
  velmo_port $1; VELMO_PORT=$REPLY
}

# velmo_apply HOST [THEME]: restart the host behind the skin agent when needed, then apply.
velmo_apply() {
  local app=$1 theme=${2:-}
  velmo_setup $app
  [[ -z $theme || $theme =~ '^[a-z0-9-]+$' ]] || velmo_fail "无效的主题 ID：$theme"
  velmo_say "为 $VELMO_LABEL 应用皮肤（调试端口 $VELMO_PORT）"
  velmo_engine doctor --app $app --port $VELMO_PORT
  if [[ $REPLY == *'"agentRunning":true'* ]]; then
    velmo_say "$VELMO_LABEL 已在皮肤代理下运行，无需重启"
  else
    velmo_say "正在启动皮肤代理（必要时重启 $VELMO_LABEL）…"
    velmo_engine launch --app $app --port $VELMO_PORT
    [[ $REPLY == *'"hostQuit":true'* ]] && velmo_say "已退出 $VELMO_LABEL"
    [[ $REPLY == *'"hostStarted":true'* ]] && velmo_say "已启动 $VELMO_LABEL"
    velmo_say "调试端口 $VELMO_PORT 已就绪"
  fi
  if [[ -n $theme ]]; then
    velmo_engine apply --app $app --port $VELMO_PORT --theme $theme
  else
    velmo_engine apply --app $app --port $VELMO_PORT --prefer-stored
  fi
  [[ $REPLY =~ '"themeId":"([a-z0-9-]+)"' ]] && theme=$match[1]
  velmo_say "已应用主题 $theme"
  velmo_pause
}

# velmo_restore HOST: native look back; theme library and stored theme stay.
velmo_restore() {
  local app=$1
  velmo_setup $app
  velmo_say "正在恢复 $VELMO_LABEL 的原生界面…"
  velmo_engine restore --app $app --port $VELMO_PORT
  [[ $REPLY =~ '"pages":([0-9]+)' ]] && velmo_say "已从 $match[1] 个页面移除皮肤"
  [[ $REPLY == *'"agentStopped":true'* ]] && velmo_say "皮肤代理已停止"
  velmo_say "已恢复原生界面（主题库和上次的主题已保留）"
  velmo_pause
}

# velmo_set_persist HOST true|false
velmo_set_persist() {
  local app=$1 value=${2:-}
  velmo_setup $app
  [[ $value == true || $value == false ]] || velmo_fail "参数必须是 true 或 false：$value"
  velmo_engine set-persist --app $app --port $VELMO_PORT --enable $value
  if [[ $value == true ]]; then
    velmo_say "已开启 $VELMO_LABEL 的主题常驻：宿主带调试口启动时会自动注入上次主题"
  else
    velmo_say "已关闭 $VELMO_LABEL 的主题常驻"
  fi
  velmo_pause
}
