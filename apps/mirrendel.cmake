corvalent_app(mirrendel DEPS corvalent_elfkit)
