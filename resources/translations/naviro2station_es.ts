<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="es">
<context>
    <name>LiveStation</name>
    <message>
        <source>Slot %1: log</source>
        <translation>Ranura %1: registro</translation>
    </message>
</context>
<context>
    <name>SetupWindow</name>
    <message>
        <source>&amp;Remove the last slot</source>
        <translation>&amp;Quitar la última ranura</translation>
    </message>
    <message>
        <source>&amp;Save</source>
        <translation>&amp;Guardar</translation>
    </message>
    <message>
        <source>%1 - NAVIRO2 station set-up</source>
        <translation>%1 – configuración de la estación NAVIRO2</translation>
    </message>
    <message>
        <source>empty: the image compiled in</source>
        <translation>vacío: la imagen integrada</translation>
    </message>
    <message>
        <source>empty: the image&apos;s own, filled in on saving</source>
        <translation>vacío: el de la imagen, se rellena al guardar</translation>
    </message>
    <message>
        <source>Slot</source>
        <translation>Ranura</translation>
    </message>
    <message>
        <source>Port</source>
        <translation>Puerto</translation>
    </message>
    <message>
        <source>Place</source>
        <translation>Ubicación</translation>
    </message>
    <message>
        <source>Station &amp;name:</source>
        <translation>&amp;Nombre de la estación:</translation>
    </message>
    <message>
        <source>&amp;Image file:</source>
        <translation>Archivo de &amp;imagen:</translation>
    </message>
    <message>
        <source>Its SHA-&amp;256:</source>
        <translation>Su SHA-&amp;256:</translation>
    </message>
    <message>
        <source>Re&amp;cord file:</source>
        <translation>Archivo de re&amp;gistros:</translation>
    </message>
    <message>
        <source>Saved to %1.</source>
        <translation>Guardado en %1.</translation>
    </message>
    <message>
        <source>Not saved: %1</source>
        <translation>No guardado: %1</translation>
    </message>
    <message>
        <source>Plug a board into slot %1 (%2 set up so far).</source>
        <translation>Conecte una placa en la ranura %1 (%2 configuradas hasta ahora).</translation>
    </message>
    <message>
        <source>the SHA-256 needs 64 hexadecimal digits</source>
        <translation>el SHA-256 necesita 64 dígitos hexadecimales</translation>
    </message>
    <message>
        <source>the image %1 has the SHA-256 %2, not the one given</source>
        <translation>la imagen %1 tiene el SHA-256 %2, no el indicado</translation>
    </message>
    <message>
        <source>no board</source>
        <translation>sin placa</translation>
    </message>
    <message>
        <source>%1 is in the socket of slot %2, which is set up already: plug a board into slot %3.</source>
        <translation>%1 está en el zócalo de la ranura %2, que ya está configurada: conecte una placa en la ranura %3.</translation>
    </message>
</context>
<context>
    <name>SlotTile</name>
    <message>
        <source>re-seat the board, then press Retry</source>
        <translation>vuelva a colocar la placa y pulse Reintentar</translation>
    </message>
    <message>
        <source>press Retry, or take the board out</source>
        <translation>pulse Reintentar o retire la placa</translation>
    </message>
    <message>
        <source>set the board aside; put in the next one</source>
        <translation>aparte la placa; coloque la siguiente</translation>
    </message>
    <message>
        <source>call engineering: the reason is in Log</source>
        <translation>llame a ingeniería: el motivo está en el registro</translation>
    </message>
    <message>
        <source>at %1: %2</source>
        <translation>a las %1: %2</translation>
    </message>
    <message>
        <source>Stop slot %1</source>
        <translation>Detener la ranura %1</translation>
    </message>
    <message>
        <source>Retry slot %1</source>
        <translation>Reintentar la ranura %1</translation>
    </message>
    <message>
        <source>Log of slot %1</source>
        <translation>Registro de la ranura %1</translation>
    </message>
    <message>
        <source>%1: flashing, %2 %</source>
        <translation>%1: grabando, %2 %</translation>
    </message>
    <message>
        <source>&amp;Stop</source>
        <translation>&amp;Detener</translation>
    </message>
    <message>
        <source>&amp;Retry</source>
        <translation>&amp;Reintentar</translation>
    </message>
    <message>
        <source>&amp;Log</source>
        <translation>&amp;Registro</translation>
    </message>
    <message>
        <source>PASS</source>
        <translation>CORRECTO</translation>
    </message>
    <message>
        <source>FAIL</source>
        <translation>FALLO</translation>
    </message>
    <message>
        <source>waiting</source>
        <translation>esperando</translation>
    </message>
    <message>
        <source>waiting for the system</source>
        <translation>esperando al sistema</translation>
    </message>
    <message>
        <source>set aside</source>
        <translation>apartada</translation>
    </message>
    <message>
        <source>flashing</source>
        <translation>programando</translation>
    </message>
    <message>
        <source>flashing %1 %</source>
        <translation>programando %1 %</translation>
    </message>
    <message>
        <source>PASS, asking</source>
        <translation>CORRECTO, consultando</translation>
    </message>
    <message>
        <source>PASS, restarting</source>
        <translation>CORRECTO, reiniciando</translation>
    </message>
    <message>
        <source>PASS, restarted</source>
        <translation>CORRECTO, reiniciada</translation>
    </message>
    <message>
        <source>at %1; taken out, put in the next board</source>
        <translation>a las %1; retirada, coloque la siguiente placa</translation>
    </message>
    <message>
        <source>at %1: %2; taken out, put in the next board</source>
        <translation>a las %1: %2; retirada, coloque la siguiente placa</translation>
    </message>
    <message>
        <source>put a board in</source>
        <translation>coloque una placa</translation>
    </message>
    <message>
        <source>out of %1; the board waits</source>
        <translation>sin %1; la placa espera</translation>
    </message>
    <message>
        <source>same port as another slot; not flashed</source>
        <translation>mismo puerto que otra ranura; no programada</translation>
    </message>
    <message>
        <source>another station&apos;s board (%1); not flashed</source>
        <translation>placa de otra estación (%1); no programada</translation>
    </message>
    <message>
        <source>asking the boot loader</source>
        <translation>consultando el cargador de arranque</translation>
    </message>
    <message>
        <source>%1:%2 left, %3 kB/s</source>
        <translation>quedan %1:%2, %3 kB/s</translation>
    </message>
    <message>
        <source>passed at %1; the board came back and is asked</source>
        <translation>correcta a las %1; la placa volvió y se está consultando</translation>
    </message>
    <message>
        <source>passed at %1</source>
        <translation>correcta a las %1</translation>
    </message>
    <message>
        <source>remove the board</source>
        <translation>retire la placa</translation>
    </message>
    <message>
        <source>passed at %1; remove the board</source>
        <translation>correcta a las %1; retire la placa</translation>
    </message>
    <message>
        <source>at %1: %2; remove the board</source>
        <translation>a las %1: %2; retire la placa</translation>
    </message>
    <message>
        <source>board %1</source>
        <translation>placa %1</translation>
    </message>
    <message>
        <source>USB %1</source>
        <translation>USB %1</translation>
    </message>
    <message>
        <source>checking in</source>
        <translation>registrando</translation>
    </message>
    <message>
        <source>the factory&apos;s system is asked whether to flash it</source>
        <translation>se pregunta al sistema de la fábrica si se graba</translation>
    </message>
    <message>
        <source>scan the label</source>
        <translation>escanee la etiqueta</translation>
    </message>
    <message>
        <source>the board waits, unflashed, for its label</source>
        <translation>la placa espera, sin grabar, su etiqueta</translation>
    </message>
    <message>
        <source>label %1</source>
        <translation>etiqueta %1</translation>
    </message>
    <message>
        <source>put in the next board: it takes label %1</source>
        <translation>conecte la próxima placa: recibe la etiqueta %1</translation>
    </message>
</context>
<context>
    <name>StationWindow</name>
    <message>
        <source>R&amp;esume</source>
        <translation>Rea&amp;nudar</translation>
    </message>
    <message>
        <source>Take the drain back: new boards are taken again</source>
        <translation>Deshacer el vaciado: se vuelven a aceptar placas nuevas</translation>
    </message>
    <message>
        <source>Read-only: this window shows a station that runs elsewhere; it cannot stop, retry or drain it.</source>
        <translation>Solo lectura: esta ventana muestra una estación que funciona en otro lugar; no puede detenerla, reintentar ni vaciarla.</translation>
    </message>
    <message>
        <source>yield %1 %</source>
        <translation>rendimiento %1 %</translation>
    </message>
    <message>
        <source>yield –</source>
        <translation>rendimiento –</translation>
    </message>
    <message>
        <source>Close the station</source>
        <translation>Cerrar la estación</translation>
    </message>
    <message>
        <source>Keep running</source>
        <translation>Seguir en marcha</translation>
    </message>
    <message numerus="yes">
        <source>Stop %n update(s) and close</source>
        <translation>
            <numerusform>Detener %n actualización y cerrar</numerusform>
            <numerusform>Detener %n actualizaciones y cerrar</numerusform>
        </translation>
    </message>
    <message numerus="yes">
        <source>%n update(s) under way would be stopped and recorded as interrupted.</source>
        <translation>
            <numerusform>%n actualización en curso se detendría y se registraría como interrumpida.</numerusform>
            <numerusform>%n actualizaciones en curso se detendrían y se registrarían como interrumpidas.</numerusform>
        </translation>
    </message>
    <message>
        <source>&amp;Drain</source>
        <translation>&amp;Vaciar</translation>
    </message>
    <message>
        <source>Take no new board; close once the updates under way have finished</source>
        <translation>No aceptar placas nuevas; cerrar cuando terminen las actualizaciones en curso</translation>
    </message>
    <message>
        <source>NAVIRO2 station</source>
        <translation>Estación NAVIRO2</translation>
    </message>
    <message>
        <source>%1 - NAVIRO2 station</source>
        <translation>%1 – estación NAVIRO2</translation>
    </message>
    <message>
        <source>image %1, SHA-256 %2</source>
        <translation>imagen %1, SHA-256 %2</translation>
    </message>
    <message>
        <source>%1 boards/h</source>
        <translation>%1 placas/h</translation>
    </message>
    <message>
        <source>– boards/h</source>
        <translation>– placas/h</translation>
    </message>
    <message>
        <source>PASS %1   FAIL %2   %3   slots %4 of %5</source>
        <translation>CORRECTO %1   FALLO %2   %3   ranuras %4 de %5</translation>
    </message>
    <message>
        <source>Records cannot be written (%1): %2 wait; no new board is taken until they are written.</source>
        <translation>No se pueden escribir los registros (%1): %2 en espera; no se acepta ninguna placa nueva hasta que se escriban.</translation>
    </message>
    <message>
        <source>Draining: no new board is taken; the station closes when the updates under way have finished.</source>
        <translation>Vaciando: no se acepta ninguna placa nueva; la estación se cierra cuando terminen las actualizaciones en curso.</translation>
    </message>
    <message numerus="yes">
        <source>%n label(s) waiting for their boards:</source>
        <translation>
            <numerusform>%n etiqueta espera su placa:</numerusform>
            <numerusform>%n etiquetas esperan sus placas:</numerusform>
        </translation>
    </message>
    <message numerus="yes">
        <source>%n record(s) wait for delivery to the factory&apos;s system (the check-out).</source>
        <translation>
            <numerusform>%n registro espera su entrega al sistema de la fábrica (check-out).</numerusform>
            <numerusform>%n registros esperan su entrega al sistema de la fábrica (check-out).</numerusform>
        </translation>
    </message>
    <message>
        <source>Scan a label</source>
        <translation>Escanee una etiqueta</translation>
    </message>
    <message>
        <source>for the next board</source>
        <translation>para la próxima placa</translation>
    </message>
    <message>
        <source>for slot %1</source>
        <translation>para la ranura %1</translation>
    </message>
    <message>
        <source>Operator</source>
        <translation>Operario</translation>
    </message>
    <message>
        <source>Lot</source>
        <translation>Lote</translation>
    </message>
    <message>
        <source>Work order</source>
        <translation>Orden de trabajo</translation>
    </message>
    <message>
        <source>Restart the station: %1. No new board is taken until then.</source>
        <translation>Reinicie la estación: %1. Hasta entonces no se toma ninguna placa nueva.</translation>
    </message>
</context>
<context>
    <name>SupervisorWindow</name>
    <message>
        <source>%1 - NAVIRO2 stations</source>
        <translation>%1 - estaciones NAVIRO2</translation>
    </message>
    <message>
        <source>Stations on %1, read-only</source>
        <translation>Estaciones en %1, solo lectura</translation>
    </message>
    <message>
        <source>before this window</source>
        <translation>antes de esta ventana</translation>
    </message>
    <message>
        <source>%1 stopped; last heard at %2</source>
        <translation>%1 se detuvo; última noticia a las %2</translation>
    </message>
    <message>
        <source>%1 is offline (it ended without stopping); last heard at %2</source>
        <translation>%1 está desconectada (terminó sin detenerse); última noticia a las %2</translation>
    </message>
    <message>
        <source>%1 has said nothing since %2</source>
        <translation>%1 no dice nada desde las %2</translation>
    </message>
    <message>
        <source>Stations on %1; commands go to them through the broker</source>
        <translation>Estaciones en %1; las órdenes les llegan a través del broker</translation>
    </message>
    <message>
        <source>%1 refused: %2</source>
        <translation>%1 rechazada: %2</translation>
    </message>
    <message>
        <source>%1: no answer from the station (the broker drops a command this user may not send)</source>
        <translation>%1: la estación no responde (el broker descarta una orden que este usuario no puede enviar)</translation>
    </message>
</context>
</TS>
