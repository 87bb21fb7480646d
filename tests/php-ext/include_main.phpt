--TEST--
The main script is not an include: a rule on includes that names it leaves it running
--INI--
vesk.install_dir={PWD}/install/basic
--FILE--
<?php
echo "main script runs\n";
?>
--EXPECT--
main script runs
