import './style.css';
import { invoke, listen } from './bridge.js';

window.__kvr = { invoke, listen };

const eventsList = document.getElementById('events');
listen('*', (message) => {
  const li = document.createElement('li');
  li.textContent = `${message.event}: ${JSON.stringify(message.payload)}`;
  eventsList.prepend(li);
  while (eventsList.children.length > 200) eventsList.lastChild.remove();
});

async function start() {
  const out = document.getElementById('capabilities');
  try {
    const name = await invoke('plugin:app|name');
    document.getElementById('product').textContent = name;
  } catch {
    /* the built-in title stays */
  }
  try {
    out.textContent = JSON.stringify(await invoke('get_build_capabilities'), null, 2);
  } catch (e) {
    out.textContent = String(e);
  }
  document.body.dataset.ready = '1';
}

start();
