'use strict';
// A tiny echo chat so that the stand-in host behaves like an interactive client:
// clicks and typing must still work with a skin on.
document.addEventListener('DOMContentLoaded', () => {
  const form = document.getElementById('composer');
  const input = document.getElementById('input');
  const list = document.getElementById('messages');
  const add = (cls, text) => {
    const div = document.createElement('div');
    div.className = 'msg ' + cls;
    div.textContent = text;
    list.appendChild(div);
    list.scrollTop = list.scrollHeight;
  };
  form.addEventListener('submit', (event) => {
    event.preventDefault();
    const text = input.value.trim();
    if (!text) return;
    add('user', text);
    input.value = '';
    add('bot', '收到：' + text);
  });
});
